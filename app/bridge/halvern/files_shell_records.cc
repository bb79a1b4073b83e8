#include "app/bridge/halvern/files_shell_records.h"

namespace velmora::bridge {

using halvern::Result;

namespace {

Result<SftpListResult> ReadListing(std::string_view text) {
  return ReadRecord<SftpListResult>(text, [](JsonReader& r) {
    SftpListResult l;
    l.ok = r.Bool("ok");
    if (!l.ok) {
      l.error = r.Text("error", "sftpList failed");
      return l;
    }
    l.path = r.Text("path");
    l.parent = r.Text("parent");
    for (const Json* item : r.Objects("entries")) {
      Result<SftpEntry> e = SftpEntry::fromMap(*item);
      if (!e.ok()) {
        r.Propagate(e.error());
        break;
      }
      l.entries.push_back(std::move(*e));
    }
    l.readOnly = r.Bool("readOnly");
    return l;
  });
}

}  // namespace

Result<SftpEntry> SftpEntry::fromMap(const Json& obj) {
  return ReadRecordMap<SftpEntry>(obj, [](JsonReader& r) {
    SftpEntry e;
    e.name = r.Text("name");
    e.dir = r.Bool("dir");
    e.size = r.Int("size");
    int64_t secs = r.Int("modUnix");
    if (secs >= 1) {
      std::optional<Timestamp> t = SinceEpoch(secs, kMicrosPerSecond);
      if (!t) r.Mismatch("modUnix", "a time in range");
      e.modUnix = t.value_or(Timestamp{0, false});
    }
    e.mode = r.Text("mode");
    e.target = r.Text("target");
    return e;
  });
}

Json SftpEntry::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["dir"] = dir;
  j["size"] = size;
  j["modUnix"] = modUnix.micros / kMicrosPerSecond;
  j["mode"] = mode;
  j["target"] = target;
  return j;
}

bool SftpEntry::isSymlink() const { return (!mode.empty() && (mode[0] == 'l' || mode[0] == 'L')) || !target.empty(); }

SftpListResult SftpListResult::fromJson(std::string_view text) {
  Result<SftpListResult> l = ReadListing(text);
  if (l.ok()) return std::move(*l);
  SftpListResult bad;
  bad.error = "malformed sftpList payload: " + l.error().Message();
  return bad;
}

std::string SftpListResult::toJson() const {
  Json j = Json::object();
  j["ok"] = ok;
  if (ok) {
    j["path"] = path;
    j["parent"] = parent;
    j["entries"] = Json::array();
    for (const SftpEntry& e : entries) j["entries"].push_back(e.toJson());
    if (readOnly) j["readOnly"] = true;
  } else {
    j["error"] = error;
  }
  return util::DumpJson(j);
}

SftpStatResult SftpStatResult::fromJson(std::string_view text) {
  Result<SftpStatResult> s = ReadRecord<SftpStatResult>(text, [](JsonReader& r) {
    return SftpStatResult{r.Bool("ok"),     r.Bool("exists"), r.Bool("dir"),  r.Int("size"),
                          r.Int("modUnix"), r.Text("mode"),   r.Text("name"), r.Text("error")};
  });
  if (s.ok()) return std::move(*s);
  SftpStatResult bad;
  bad.error = "malformed sftpStat payload: " + s.error().Message();
  return bad;
}

Json SftpStatResult::toJson() const {
  Json j = Json::object();
  j["ok"] = ok;
  if (ok) {
    j["exists"] = exists;
    j["dir"] = dir;
    j["size"] = size;
    j["modUnix"] = modUnix;
    j["mode"] = mode;
    j["name"] = name;
  } else if (!error.empty()) {
    j["error"] = error;
  }
  return j;
}

SftpTransferResult SftpTransferResult::fromJson(std::string_view text) {
  Result<SftpTransferResult> t = ReadRecord<SftpTransferResult>(text, [](JsonReader& r) {
    return SftpTransferResult{r.Bool("ok"), r.Int("bytes"), r.Text("path"), r.Text("error"), r.Bool("cancelled")};
  });
  if (t.ok()) return std::move(*t);
  SftpTransferResult bad;
  bad.error = "malformed sftp transfer payload: " + t.error().Message();
  return bad;
}

std::string SftpTransferResult::toJson() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["bytes"] = bytes;
  j["path"] = path;
  j["cancelled"] = cancelled;
  if (!error.empty()) j["error"] = error;
  return util::DumpJson(j);
}

Result<SftpTransferProgress> SftpTransferProgress::fromMap(const Json& obj) {
  return ReadRecordMap<SftpTransferProgress>(obj, [](JsonReader& r) {
    return SftpTransferProgress{r.Text("id"), r.Text("op"), r.Int("bytes"), r.Int("total", -1)};
  });
}

Result<SftpTransferProgress> SftpTransferProgress::fromJson(std::string_view text) {
  HV_ASSIGN_OR_RETURN(Json doc, Decode(text));
  return fromMap(doc);
}

std::string SftpTransferProgress::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["op"] = op;
  j["bytes"] = bytes;
  j["total"] = total;
  return util::DumpJson(j);
}

std::vector<SftpTransferProgress> SftpTransferProgress::listFromEventJson(std::string_view text) {
  std::vector<SftpTransferProgress> out;
  Result<Json> doc = DecodeObject(text);
  if (!doc.ok()) return out;
  auto it = doc->find("transfers");
  if (it == doc->end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (!item.is_object()) continue;
    Result<SftpTransferProgress> p = fromMap(item);
    if (!p.ok()) return {};
    out.push_back(std::move(*p));
  }
  return out;
}

Result<MeshFSStatus> MeshFSStatus::fromJson(std::string_view text) {
  if (text.empty()) return MeshFSStatus{};
  return ReadRecord<MeshFSStatus>(text, [](JsonReader& r) {
    return MeshFSStatus{r.Bool("running"), r.OptWholeInt("port"), r.Bool("writable"), r.Text("error"),
                        r.OptText("rootDir")};
  });
}

Result<MeshExecStatus> MeshExecStatus::fromJson(std::string_view text) {
  if (text.empty()) return MeshExecStatus{};
  return ReadRecord<MeshExecStatus>(text, [](JsonReader& r) {
    return MeshExecStatus{r.Bool("running"), r.OptWholeInt("port"), r.Text("error")};
  });
}

Result<MeshSessionResult> MeshSessionResult::fromJson(std::string_view text) {
  if (text.empty()) return MeshSessionResult{0, "empty response"};
  return ReadRecord<MeshSessionResult>(text, [](JsonReader& r) {
    return MeshSessionResult{r.WholeInt("sessionID"), r.Text("error"),           r.Bool("resumable"), r.Bool("resumed"),
                             r.Bool("reset"),         r.Bool("replayTruncated"), r.Int("startCursor")};
  });
}

Result<MeshExecReadResult> MeshExecReadResult::fromJson(std::string_view text) {
  if (text.empty()) return MeshExecReadResult{"", "empty response", "disconnected", false, 0};
  return ReadRecord<MeshExecReadResult>(text, [](JsonReader& r) {
    MeshExecReadResult m;
    m.data = r.Text("data");
    m.error = r.Text("error");
    m.status = r.Text("status");
    bool eof = r.Bool("eof");
    if (m.status.empty()) {
      if (r.OptBool("ok") == false || !m.error.empty()) {
        m.status = "disconnected";
      } else {
        m.status = eof ? "exited" : "attached";
      }
    }
    m.eof = eof || m.status == "exited" || m.status == "terminated" || m.status == "superseded";
    m.cursor = r.Int("cursor");
    return m;
  });
}

}  // namespace velmora::bridge
