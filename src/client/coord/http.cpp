/*
 * Sends HTTP requests through libcurl. Do and Stream take the same path: Validate checks the URL,
 * Prepare sets up an easy handle, a write callback is attached, and Perform drives the transfer
 * until it ends or the context does. Handles belong to one request; connections, DNS answers and
 * TLS sessions outlive it in the share handle of Impl. A callback refuses data by returning a
 * write error, so a flag beside it tells that stop from a transport failure. LineReader uses no
 * curl and cuts chunks into lines.
 */
#include "client/coord/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace emberlane::client {

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, so work on the DNS cache does not wait for work on TLS
  // sessions.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // The access mode is ignored: readers and writers alike take the mutex exclusively.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Impl*>(p)->locks[data].unlock();
  }
};

namespace {

// Frees one request's handle and header list on every return path. libcurl keeps pointers to
// errbuf and the list, so this must outlive the transfer.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

std::string UpperMethodName(const std::string& m) {
  // "Post", "Get": the capitalised form used in transport error texts.
  std::string out = m;
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

Error TransportError(const HttpRequest& req, CURLcode code, const char* errbuf) {
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  // A context deadline does not come through here; Perform returns it with the context's own kind.
  ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric;
  return Error(UpperMethodName(req.method) + " \"" + req.url + "\": " + detail, kind);
}

Result<void> Validate(const HttpRequest& req) {
  CURLU* u = curl_url();
  // An unknown scheme passes this check and is refused later by the protocol list in Prepare; only
  // text that does not parse is kInvalid.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Fail("parse \"" + req.url + "\": " + curl_url_strerror(rc), ErrorKind::kInvalid);
  }
  return {};
}

void Prepare(Easy& e, HttpClient::Impl* impl, const HttpRequest& req) {
  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_SHARE, impl->share);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
  // The coordinator speaks HTTP: no other scheme libcurl knows (file, ftp,
  // gopher...) may be reached, neither at first nor through a redirect.
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.errbuf);
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, "emberlane/" EMBERLANE_VERSION);
  curl_easy_setopt(e.h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.method == "POST") {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    // Set before the copy, which takes this many bytes; otherwise the body would end at its first
    // zero byte.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e.h, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // No "Expect: 100-continue" round trip, no "Accept: */*" noise.
  e.headers = curl_slist_append(e.headers, "Expect:");
  e.headers = curl_slist_append(e.headers, "Accept:");
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    if (v.empty()) line = k + ";";  // curl's way of sending a header with an empty value
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
}

struct Collected {
  std::string* body;
  bool too_large = false;
};

size_t CollectBody(char* p, size_t size, size_t n, void* ud) {
  auto* c = static_cast<Collected*>(ud);
  // A body of exactly kMaxResponseBody passes: with 100 bytes of room, a chunk of 100 is kept and
  // one of 101 ends the transfer.
  if (c->body->size() + size * n > kMaxResponseBody) {
    c->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  c->body->append(p, size * n);
  return size * n;
}

// Runs the transfer on a multi handle of its own until it ends or ctx does;
// ctx's end wakes the wait at once and is the error, with the request
// named (`Get "URL": context deadline exceeded`) and ctx's kind kept.
Result<CURLcode> Perform(const Context& ctx, CURL* h, const HttpRequest& req) {
  if (ctx.Done()) return Fail(ctx.Err().Wrap(UpperMethodName(req.method) + " \"" + req.url + "\""));
  // A wait on a multi handle can be woken from another thread, which curl_easy_perform does not
  // offer.
  CURLM* multi = curl_multi_init();
  if (!multi) return Fail("http client: cannot create a request");
  curl_multi_add_handle(multi, h);
  // The waker outlives the multi handle, so a late cancellation finds it
  // cleared instead of freed.
  struct Waker {
    std::mutex mu;
    CURLM* multi;
  };
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  uint64_t cb = ctx.OnCancel([waker] {
    std::lock_guard<std::mutex> lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  Result<CURLcode> result = CURLE_OK;
  for (;;) {
    if (ctx.Done()) {
      result = Fail(ctx.Err().Wrap(UpperMethodName(req.method) + " \"" + req.url + "\""));
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = Fail(std::string("http client: ") + curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        // A failed transfer is still a value here: the caller reads the CURLcode together with its
        // own flags.
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      break;
    }
    // Returns on socket activity, on a wakeup or after 1000 ms. A wakeup sent before the wait
    // starts ends it at once, so a cancellation just after the check above is not lost.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  ctx.RemoveCallback(cb);
  {
    // Cleared before the cleanup: a callback in progress holds the mutex until its wakeup is done,
    // and a later one finds null.
    std::lock_guard<std::mutex> lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

HttpClient& HttpClient::Default() {
  static HttpClient* c = new HttpClient();  // shared by every thread for the process's life
  return *c;
}

HttpClient::HttpClient() : impl_(new Impl) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
  // Every request uses a multi handle of its own, whose connection cache ends with it; sharing
  // lets the next request reuse an open connection.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  // The share goes first because its lock callbacks use the mutexes in impl_.
  curl_share_cleanup(impl_->share);
  delete impl_;
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDefaultRequestTimeout);
  auto r = Do(ctx, req);
  cancel();
  return r;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  EMB_CHECK(Validate(req));
  Easy e;
  if (!e.h) return Fail("http client: cannot create a request");
  Prepare(e, impl_, req);
  HttpResponse resp;
  Collected collected{&resp.body};
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &collected);
  EMB_TRY(rc, Perform(ctx, e.h, req));
  // Tested before rc, since the refused chunk also makes rc a write error with a less useful text.
  if (collected.too_large) {
    return Fail(UpperMethodName(req.method) + " \"" + req.url + "\": answer larger than " +
                std::to_string(kMaxResponseBody >> 20) + " MiB");
  }
  if (rc != CURLE_OK) return Fail(TransportError(req, rc, e.errbuf));
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

namespace {

struct StreamState {
  CURL* h;
  const std::function<bool(long)>* on_status;
  const std::function<bool(std::string_view)>* on_data;
  bool status_seen = false;
  bool stopped = false;  // the caller ended the transfer
};

// The status is reported on the first chunk, before its bytes; if on_status refuses, on_data never
// sees them.
size_t StreamBody(char* p, size_t size, size_t n, void* ud) {
  auto* st = static_cast<StreamState*>(ud);
  size_t len = size * n;
  if (!st->status_seen) {
    st->status_seen = true;
    long status = 0;
    curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &status);
    if (!(*st->on_status)(status)) {
      st->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (!(*st->on_data)(std::string_view(p, len))) {
    st->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

Result<void> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                const std::function<bool(long)>& on_status,
                                const std::function<bool(std::string_view)>& on_data) {
  EMB_CHECK(Validate(req));
  Easy e;
  if (!e.h) return Fail("http client: cannot create a request");
  Prepare(e, impl_, req);
  StreamState st{e.h, &on_status, &on_data};
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &StreamBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &st);
  EMB_TRY(rc, Perform(ctx, e.h, req));
  if (rc == CURLE_OK && !st.status_seen) {
    // A response without a body: report its status all the same.
    st.status_seen = true;
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    on_status(status);
  }
  // A stop asked for by a callback counts as success, though rc is then a write error.
  if (rc != CURLE_OK && !st.stopped) return Fail(TransportError(req, rc, e.errbuf));
  return {};
}

// The line passed on views either chunk or pending_ and is valid only during the call.
bool LineReader::Feed(std::string_view chunk, const std::function<bool(std::string_view)>& on_line) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // The line still needs its line feed, hence >=: with max_ at 10, nine bytes may wait but ten
      // may not.
      if (pending_.size() + chunk.size() >= max_) return false;
      pending_.append(chunk);
      return true;
    }
    if (pending_.size() + nl + 1 > max_) return false;
    std::string_view line;
    if (pending_.empty()) {
      line = chunk.substr(0, nl);
    } else {
      pending_.append(chunk.substr(0, nl));
      line = pending_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool go_on = on_line(line);
    // Cleared only after on_line, because line may point into it.
    pending_.clear();
    chunk.remove_prefix(nl + 1);
    if (!go_on) return false;
  }
  return true;
}

// After "ab" without a line feed this delivers "ab"; after a complete line nothing is pending and
// on_line is not called.
bool LineReader::Finish(const std::function<bool(std::string_view)>& on_line) {
  if (pending_.empty()) return true;
  std::string_view line = pending_;
  if (line.back() == '\r') line.remove_suffix(1);
  bool r = on_line(line);
  pending_.clear();
  return r;
}

}  // namespace emberlane::client
