// emberlane usage: who used this node's exit and how much. Asks the running
// daemon when one answers on the control address; otherwise reads the usage
// file the exit keeps in the configuration folder.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "api/records.h"
#include "client/coord/http.h"
#include "client/node/usage.h"
#include "client/statuspage.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "emberlane/commands.h"

namespace emberlane::cmd {

namespace {

// Reads the bearer token from the folder and asks the daemon's HTTP API for the report. A missing
// token file, a failed request, a status other than 200 and an unparsable body all come back as
// nullopt without a reason, so the caller treats them alike and turns to the file.
std::optional<api::Usage> FromDaemon(const std::string& folder, const std::string& control) {
  auto token = ReadFile(JoinPath(folder, "control-token"));
  if (!token) return std::nullopt;
  // The token becomes part of a header line, so a line end left at the end of the file has to go.
  std::string t = *token;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  client::HttpRequest req;
  req.url = "http://" + control + "/api/usage";
  req.headers.emplace_back("Authorization", "Bearer " + t);
  auto res = client::HttpClient::Default().Do(req);
  if (!res || res->status != 200) return std::nullopt;
  auto u = api::ParseUsage(res->body);
  if (!u) return std::nullopt;
  return std::move(*u);
}

// Pads each cell but the last to its column's width plus two spaces: with a width of 10, "LABEL"
// takes 12 characters. The last cell stays unpadded, so lines don't end in filler. widths needs an
// entry for each padded cell.
void PrintRow(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string c = cells[i];
    if (i + 1 < cells.size()) c.resize(std::max(c.size(), widths[i]) + 2, ' ');
    line += c;
  }
  std::printf("%s\n", line.c_str());
}

}  // namespace

void CmdUsage(const std::string& folder, const Args& args) {
  FlagSet fs("usage");
  auto* control = fs.String("control", "127.0.0.1:8765", "the daemon's control API address");
  fs.ParseOrExit(args);

  // Decides below whether the OPEN column shows counts or "-", and whether the file is named as
  // the source.
  bool live = true;
  auto u = FromDaemon(folder, *control);
  if (!u) {
    live = false;
    client::UsageBook book;
    book.SetFile(JoinPath(folder, client::kUsageFile), /*read_only=*/true);
    u = book.Report(static_cast<int64_t>(std::time(nullptr)));
  }
  if (u->members.empty()) {
    std::printf("nobody has used this exit in the last %lld days\n", static_cast<long long>(client::kUsageDays));
    return;
  }
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"LABEL", "VIRTUAL IP", "TODAY", "LAST 30 DAYS", "OPEN"});
  for (const auto& m : u->members) {
    rows.push_back({log::Escape(m.label.empty() ? m.peer_id : m.label), m.virtual_ip.empty() ? "-" : m.virtual_ip,
                    client::HumanBytes(m.today_up + m.today_down), client::HumanBytes(m.bytes_up + m.bytes_down),
                    live ? std::to_string(m.active) : "-"});
  }
  // Sized from the header row, which fixes the column count: a member row with more cells would
  // index past the end.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  for (const auto& r : rows) PrintRow(r, widths);
  if (u->member_rate > 0) std::printf("at most %s per member, each way\n", FormatRate(u->member_rate).c_str());
  if (!live) std::printf("(from %s; open connections need the daemon)\n", JoinPath(folder, client::kUsageFile).c_str());
}

}  // namespace emberlane::cmd
