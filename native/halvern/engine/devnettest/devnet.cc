#include "devnettest/devnet.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "base/sprintf.h"
#include "types/wire/codec.h"

namespace halvern::devnettest {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> WithLog(const nstest::Namespace& ns, const std::string& log, std::vector<std::string> argv) {
  std::vector<std::string> sh = {"sh", "-c", "f=$1; shift; exec \"$@\" 2>>\"$f\"", "sh", log};
  sh.insert(sh.end(), argv.begin(), argv.end());
  return ns.ExecArgv(sh);
}

Error Servers::Start(const ServerOptions& opts) {
  subnet_ = opts.subnet;
  const std::string gw = gateway();
  HV_ASSIGN_OR_RETURN(nstest::Namespace ns, nstest::Namespace::Create(opts.ns_name));
  ns_.emplace(std::move(ns));
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "link", "set", "lo", "up"}, {"ip", "link", "add", "br0", "type", "bridge"},
        {"ip", "addr", "add", gw + "/24", "dev", "br0"}, {"ip", "link", "set", "br0", "up"}}) {
    if (Error err = ns_->Exec(argv)) return err;
  }

  // The relay first: the coordination server hands out its region.
  const std::string zdir = opts.dir + "/zuzu";
  std::filesystem::create_directories(zdir);
  HV_ASSIGN_OR_RETURN(zuzu_, nstest::Process::Start(WithLog(
                                 *ns_, zdir + "/log",
                                 {opts.zuzu_program, "--state-dir", zdir, "--hostname", "zuzu.devnet", "--addr", gw,
                                  "--tls-port", "0", "--http-port", "0", "--stun-port", "0", "--region-id", "900"})));
  if (!WaitUntil([&] { return std::filesystem::exists(zdir + "/region.json"); }, opts.wait)) {
    return Errorf("devnet-zuzu wrote no region: %s", ReadFile(zdir + "/log"));
  }

  cdir_ = opts.dir + "/control";
  std::filesystem::create_directories(cdir_);
  HV_ASSIGN_OR_RETURN(control_, nstest::Process::Start(WithLog(
                                    *ns_, cdir_ + "/log",
                                    {opts.control_program, "--state-dir", cdir_, "--hostname", gw, "--addr", gw,
                                     "--http-port", "0", "--tls-port", "0", "--admin-port", "0", "--zuzu-region",
                                     zdir + "/region.json"})));
  if (!WaitUntil([&] { return std::filesystem::exists(cdir_ + "/listen.json"); }, opts.wait)) {
    return Errorf("devnet-control wrote no listen addresses: %s", ReadFile(cdir_ + "/log"));
  }
  std::map<std::string, std::string> listen;
  if (Error err = wire::Unmarshal(ReadFile(cdir_ + "/listen.json"), &listen)) return err;
  https_ = "https://" + listen["https"];
  admin_ = "http://" + listen["admin"];
  roots_ = opts.dir + "/roots.pem";
  std::string roots = ReadFile(cdir_ + "/ca.pem") + ReadFile(zdir + "/ca.pem");
  if (!opts.svc_program.empty()) {
    const std::string sdir = opts.dir + "/svc";
    std::filesystem::create_directories(sdir);
    HV_ASSIGN_OR_RETURN(svc_, nstest::Process::Start(WithLog(
                                  *ns_, sdir + "/log",
                                  {opts.svc_program, "--state-dir", sdir, "--control-dir", cdir_, "--hostname", gw,
                                   "--addr", gw, "--http-port", "0", "--tls-port", "0", "--admin-port", "0"})));
    if (!WaitUntil([&] { return std::filesystem::exists(sdir + "/listen.json"); }, opts.wait)) {
      return Errorf("devnet-svc wrote no listen addresses: %s", ReadFile(sdir + "/log"));
    }
    std::map<std::string, std::string> svc_listen;
    if (Error err = wire::Unmarshal(ReadFile(sdir + "/listen.json"), &svc_listen)) return err;
    svc_url_ = svc_listen["origin"];
    // A bundle's files may lack their last newline.
    if (!roots.empty() && roots.back() != '\n') roots += '\n';
    roots += ReadFile(sdir + "/ca.pem");
  }
  std::ofstream(roots_) << roots;
  return Error();
}

void Servers::Stop() {
  svc_.Stop();
  control_.Stop();
  zuzu_.Stop();
}

Result<nstest::Namespace> Servers::Join(const std::string& ns_name, const std::string& veth, const std::string& port,
                                        const std::string& ip) const {
  HV_ASSIGN_OR_RETURN(nstest::Namespace ns, nstest::Namespace::Create(ns_name));
  if (Error err = nstest::Run({"ip", "link", "add", veth, "netns", ns.name(), "type", "veth", "peer", "name", port,
                               "netns", ns_->name()})) {
    return err;
  }
  if (Error err = ns_->Exec({"ip", "link", "set", port, "master", "br0", "up"})) return err;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "link", "set", "lo", "up"}, {"ip", "addr", "add", ip + "/24", "dev", veth},
        {"ip", "link", "set", veth, "up"}, {"ip", "route", "add", "default", "via", gateway()}}) {
    if (Error err = ns.Exec(argv)) return err;
  }
  if (Error err = nstest::WaitLinkUp(ns, veth)) return err;
  return ns;
}

Result<std::string> Servers::Admin(const std::string& method, const std::string& path,
                                   const std::string& body) const {
  std::string token = ReadFile(cdir_ + "/admin.token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  const std::string hdr = cdir_ + "/auth.hdr";
  std::ofstream(hdr) << "Authorization: Bearer " << token << "\n";
  std::vector<std::string> argv = {"curl", "-sS", "--fail", "-X", method, "-H", "@" + hdr};
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  argv.push_back(admin_ + path);
  std::string out;
  if (Error err = ns_->Exec(argv, &out)) return Errorf("%s %s: %v: %s", method, path, err, out);
  return out;
}

Result<std::string> Servers::NewAuthKey() const {
  HV_ASSIGN_OR_RETURN(std::string out,
                      Admin("POST", "/admin/authkeys", R"({"user":"alice@devnet","preauthorized":true})"));
  std::map<std::string, std::string> ak;
  if (Error err = wire::Unmarshal(out, &ak)) return err;
  return ak["key"];
}

}  // namespace halvern::devnettest
