#include "overlay/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>


#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace emberlane::overlay {

namespace {

// One read of an offloading device brings at most this much after the
// offload header (the kernel's largest segment for a TUN device).
constexpr size_t kMaxSegmentRead = 65536;
// A read batch holds two of the largest segments cut at MTU 1280.
constexpr int kOffloadBatch = 128;
constexpr int kPlainBatch = 64;

Result<void> SetMtu(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(ErrnoText(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  int rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  int e = errno;
  ::close(s);
  if (rc < 0) return Fail("set mtu: " + ErrnoText(e));
  return {};
}

class KernelDevice final : public Device {
 public:
  KernelDevice(asio::any_io_executor ex, int fd, std::string name, bool offload)
      : sd_(ex, fd), name_(std::move(name)), offload_(offload) {
    if (offload_) raw_.resize(2 * kMaxSegmentRead);
    else overflow_.resize(kMaxSegmentRead);
  }

  Result<int> MTU() const override {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Fail(ErrnoText(errno));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
    int e = errno;
    ::close(s);
    if (rc < 0) return Fail("get mtu: " + ErrnoText(e));
    return ifr.ifr_mtu;
  }

  int BatchSize() const override { return offload_ ? kOffloadBatch : kPlainBatch; }

  awaitable<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    size_t count = 0;
    while (true) {
      if (pending_) {
        auto r = Segment(pend_hdr_, pend_pkt_, pend_next_, bufs.subspan(count), sizes.subspan(count), bufs[0].size());
        if (!r) {
          pending_ = false;
        } else {
          count += *r;
          pend_next_ += *r;
          if (pend_next_ >= pend_count_) pending_ = false;
        }
        if (pending_) co_return count;
      }
      if (count == bufs.size()) co_return count;
      auto got = ReadOne(bufs[count], sizes[count]);
      if (!got) co_return Fail(got.error());
      if (*got == kGotNothing) {
        if (count > 0) co_return count;
        auto [ec] = co_await sd_.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
        if (ec) co_return Fail("read tun: " + ec.message());
        continue;
      }
      if (*got == kGotPacket) ++count;
    }
  }

  Result<void> Write(std::span<const ByteSpan> packets) override {
    std::lock_guard lock(write_mu_);
    Result<void> first;
    auto note = [&](Result<void> r) {
      if (!r && first) first = std::move(r);
    };
    if (!offload_) {
      for (auto p : packets) {
        ssize_t n;
        do n = ::write(sd_.native_handle(), p.data(), p.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) note(Fail("write tun: " + ErrnoText(errno)));
      }
      return first;
    }
    co_.Reset();
    for (auto p : packets) {
      if (!co_.Add(p)) {
        note(flush());
        co_.Reset();
        co_.Add(p);
      }
    }
    note(flush());
    return first;
  }

  bool offload() const { return offload_; }

 private:
  enum Got { kGotNothing, kGotPacket, kGotDropped };

  // One read from the kernel into buf (a packet that fits) or into the
  // pending segment (one to cut).
  Result<Got> ReadOne(std::span<uint8_t> buf, size_t& size) {
    const int fd = sd_.native_handle();
    ssize_t n;
    if (!offload_) {
      // A packet longer than the buffer runs into overflow_ and is dropped
      // rather than passed on cut short.
      std::array<iovec, 2> iov{iovec{buf.data(), buf.size()}, iovec{overflow_.data(), overflow_.size()}};
      do n = ::readv(fd, iov.data(), 2);
      while (n < 0 && errno == EINTR);
      if (n < 0) return errno == EAGAIN ? Result<Got>(kGotNothing) : Fail("read tun: " + ErrnoText(errno));
      if (static_cast<size_t>(n) > buf.size()) return kGotDropped;
      size = static_cast<size_t>(n);
      return kGotPacket;
    }
    // The head of the packet lands in the caller's buffer, so a packet that
    // needs no cutting is read in place; the rest of a large segment
    // continues in raw_ right where the head would end.
    uint8_t hdr[VnetHdr::kSize];
    std::array<iovec, 3> iov{iovec{hdr, sizeof hdr}, iovec{buf.data(), buf.size()},
                             iovec{raw_.data() + buf.size(), raw_.size() - buf.size()}};
    do n = ::readv(fd, iov.data(), 3);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? Result<Got>(kGotNothing) : Fail("read tun: " + ErrnoText(errno));
    if (static_cast<size_t>(n) < VnetHdr::kSize) return kGotDropped;
    const size_t len = static_cast<size_t>(n) - VnetHdr::kSize;
    const VnetHdr h = VnetHdr::Decode(hdr);
    if ((h.gso_type & ~VnetHdr::kGsoEcn) == VnetHdr::kGsoNone && len <= buf.size()) {
      auto r = Segment(h, ByteSpan(buf.data(), len), 0, std::span<const std::span<uint8_t>>(&buf, 1),
                       std::span<size_t>(&size, 1), buf.size());
      return r && *r == 1 ? kGotPacket : kGotDropped;
    }
    std::memcpy(raw_.data(), buf.data(), std::min(len, buf.size()));
    auto count = SegmentCount(h, ByteSpan(raw_.data(), len), buf.size());
    if (!count) return kGotDropped;
    pending_ = true;
    pend_hdr_ = h;
    pend_pkt_ = ByteSpan(raw_.data(), len);
    pend_next_ = 0;
    pend_count_ = *count;
    return kGotDropped;  // nothing in buf yet: Read cuts the pending segment next
  }

  Result<void> flush() {
    Result<void> first;
    std::array<iovec, Coalescer::kMaxSegments + 2> iov;
    uint8_t hdr[VnetHdr::kSize];
    for (auto& it : co_.Finish()) {
      it.vnet.Encode(hdr);
      size_t n = 0;
      iov[n++] = iovec{hdr, sizeof hdr};
      if (it.segments > 1) iov[n++] = iovec{it.head.data(), it.head_len};
      for (auto p : it.parts) iov[n++] = iovec{const_cast<uint8_t*>(p.data()), p.size()};
      ssize_t w;
      do w = ::writev(sd_.native_handle(), iov.data(), static_cast<int>(n));
      while (w < 0 && errno == EINTR);
      if (w < 0 && first) first = Fail("write tun: " + ErrnoText(errno));
    }
    return first;
  }

  asio::posix::stream_descriptor sd_;
  std::string name_;
  bool offload_;
  // Reading (one reader).
  Bytes raw_, overflow_;
  bool pending_ = false;
  VnetHdr pend_hdr_;
  ByteSpan pend_pkt_;
  size_t pend_next_ = 0, pend_count_ = 0;
  // Writing (serialised by write_mu_).
  std::mutex write_mu_;
  Coalescer co_;
};

Result<int> OpenTun(const std::string& name, bool vnet) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail("open /dev/net/tun: " + ErrnoText(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return Fail("ioctl TUNSETIFF: " + ErrnoText(e));
  }
  return fd;
}

// Asks for checksum and TCP segmentation offload, with UDP segmentation
// where the kernel knows it.
bool EnableOffload(int fd) {
  int sz = VnetHdr::kSize;
  if (::ioctl(fd, TUNSETVNETHDRSZ, &sz) < 0) return false;
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) == 0) return true;
  return ::ioctl(fd, TUNSETOFFLOAD, base) == 0;
}

}  // namespace

Result<std::shared_ptr<Device>> NewKernelDevice(asio::any_io_executor ex, int mtu, const TunOptions& opts) {
  auto wrap = [](const Error& e) { return Fail(e.Wrap("create kernel tun")); };
  bool offload = opts.offload;
  auto fd = OpenTun(opts.name, offload);
  if (!fd) return wrap(fd.error());
  if (offload && !EnableOffload(*fd)) {
    // The interface goes away with its last descriptor; open it afresh
    // without the offload header.
    ::close(*fd);
    offload = false;
    fd = OpenTun(opts.name, false);
    if (!fd) return wrap(fd.error());
  }
  if (auto r = SetMtu(opts.name, mtu); !r) {
    ::close(*fd);
    return wrap(r.error());
  }
  return std::shared_ptr<Device>(std::make_shared<KernelDevice>(ex, *fd, opts.name, offload));
}

bool OffloadActive(const Device& d) {
  auto* k = dynamic_cast<const KernelDevice*>(&d);
  return k && k->offload();
}

}  // namespace emberlane::overlay
