#include "base/ascii.h"
#include "halvern/bridge/mesh_exec_shell.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "halvern/bridge/mesh_exec_cwd.h"

extern char** environ;

namespace halvern::bridge {

namespace {

// The reporter of every family writes ESC "]7;file://", the directory with
// "%", " ", "#" and "?" escaped, and BEL; a directory with a control
// character goes unreported.
constexpr std::string_view kZshReporter = R"sh(velmora_report_cwd() {
  [[ $PWD == *[[:cntrl:]]* ]] && return 0
  local velmora_cwd=${PWD//\%/%25}
  velmora_cwd=${velmora_cwd// /%20}
  velmora_cwd=${velmora_cwd//\#/%23}
  velmora_cwd=${velmora_cwd//\?/%3F}
  printf '\033]7;file://%s\007' "$velmora_cwd"
}
precmd_functions+=(velmora_report_cwd)
)sh";

constexpr std::string_view kZshPrompt = R"sh(PROMPT='%1~ %# '
RPROMPT=''
velmora_short_prompt() { PROMPT='%1~ %# '; RPROMPT=''; }
precmd_functions+=(velmora_short_prompt)
)sh";

constexpr std::string_view kBashSnippet =
    R"sh(PS1='\W \$ '; case "$PWD" in *[[:cntrl:]]*) ;; *) velmora_cwd="${PWD//\%/%25}"; )sh"
    R"sh(velmora_cwd="${velmora_cwd// /%20}"; velmora_cwd="${velmora_cwd//\#/%23}"; )sh"
    R"sh(velmora_cwd="${velmora_cwd//\?/%3F}"; printf '\033]7;file://%s\007' "$velmora_cwd";; esac)sh";

// tr keeps the check to POSIX tools: not every shell of the family knows
// character classes in patterns. The "." keeps trailing line feeds.
constexpr std::string_view kPOSIXScript = R"sh(velmora_report_cwd() {
  [ "$(printf '%s.' "$PWD" | LC_ALL=C tr -d '\000-\037\177')" = "$PWD." ] || return 0
  printf '\033]7;file://%s\007' \
    "$(printf '%s' "$PWD" | sed -e 's/%/%25/g' -e 's/ /%20/g' -e 's/#/%23/g' -e 's/?/%3F/g')"
}
velmora_prompt_name() {
  if [ "$PWD" = "$HOME" ]; then printf '%s' '~'
  elif [ "$PWD" = / ]; then printf '%s' /
  else printf '%s' "${PWD##*/}"
  fi
}
velmora_prompt() { velmora_report_cwd; velmora_prompt_name; }
if [ -n "${BASH_VERSION-}" ]; then
  PS1='\W \$ '
  if [ -n "${PROMPT_COMMAND-}" ]; then PROMPT_COMMAND="$PROMPT_COMMAND;velmora_report_cwd"
  else PROMPT_COMMAND=velmora_report_cwd
  fi
else
  PS1='$(velmora_prompt)\$ '
fi
)sh";

constexpr std::string_view kFishPrompt = R"sh(function fish_prompt
  if not string match -qr '[\x00-\x1f\x7f]' -- $PWD
    set -l velmora_cwd (string replace -a '%' '%25' -- $PWD | string replace -a ' ' '%20' \
      | string replace -a '#' '%23' | string replace -a '?' '%3F')
    printf '\033]7;file://%s\007' $velmora_cwd
  end
  if test "$PWD" = "$HOME"
    printf '~> '
  else if test "$PWD" = /
    printf '/> '
  else
    printf '%s> ' (string split -r -m1 / -- $PWD)[-1]
  end
end)sh";

constexpr std::string_view kPowerShellPrompt =
    R"sh(function global:prompt { $loc = Get-Location; if ($loc.Provider.Name -eq 'FileSystem') { )sh"
    R"sh(try { [Console]::Write([string][char]27 + ']7;' + ([System.Uri]$loc.ProviderPath).AbsoluteUri + )sh"
    R"sh([string][char]7) } catch {}; $leaf = Split-Path -Leaf $loc.ProviderPath; )sh"
    R"sh(if (-not $leaf) { $leaf = $loc.ProviderPath }; return "$leaf> " } return "$($loc.Path)> " })sh";

std::string PathBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The key of an env entry: the part before its first "=", unless that is
// the first character; none otherwise.
std::optional<std::string_view> EnvEntryKey(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return entry.substr(0, eq);
}

// Replaces every entry of key by one at the end.
void ReplaceEnv(std::vector<std::string>* env, std::string_view key, const std::string& value) {
  std::erase_if(*env, [key](const std::string& e) { return EnvEntryKey(e) == key; });
  env->push_back(std::string(key) + "=" + value);
}

// A shell word that stands for s exactly: single quotes, each ' as '\''.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

bool PromptSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The existing prompt command trimmed of white space, then of trailing ";"
// and blanks, so that ours follows after exactly one ";".
std::string TrimPromptCommand(std::string_view s) {
  while (!s.empty() && PromptSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && PromptSpace(s.back())) s.remove_suffix(1);
  while (!s.empty() && (s.back() == ';' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// A new "velmora-rc-*" directory holding one file; "" when either fails
// (nothing is left behind then).
std::string WriteRcDir(const std::string& tmp_dir, const std::string& file, std::string_view content, mode_t mode) {
  std::string dir = tmp_dir + "/velmora-rc-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return "";
  const std::string path = dir + "/" + file;
  bool ok = false;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ok = static_cast<bool>(out.flush());
  }
  ok = ok && ::chmod(path.c_str(), mode) == 0;
  if (!ok) {
    RemoveMeshExecRcDir(dir);
    return "";
  }
  return dir;
}

}  // namespace

MeshExecShellFamily MeshExecShellFamilyOf(std::string_view path) {
  const std::string base = ascii::Lower(PathBaseName(path));
  if (base.find("zsh") != std::string::npos) return MeshExecShellFamily::kZsh;
  if (base.find("bash") != std::string::npos) return MeshExecShellFamily::kBash;
  if (base.find("powershell") != std::string::npos || base == "pwsh") return MeshExecShellFamily::kPowerShell;
  if (base == "fish") return MeshExecShellFamily::kFish;
  if (base == "sh" || base == "dash" || base == "ash" || base == "ksh" || base == "ksh93" || base == "mksh") {
    return MeshExecShellFamily::kPOSIX;
  }
  return MeshExecShellFamily::kOther;
}

std::string InteractiveShellPath() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return shell;
  const char* path = std::getenv("PATH");
  std::string zsh = pty::LookPath("zsh", path != nullptr ? path : "");
  return zsh.empty() ? "/bin/sh" : zsh;
}

std::vector<std::string> InteractiveShellArgs(const std::string& path) {
  switch (MeshExecShellFamilyOf(path)) {
    case MeshExecShellFamily::kPowerShell:
      return {"-NoExit", "-Command", std::string(kPowerShellPrompt)};
    case MeshExecShellFamily::kFish:
      return {"-l", "-C", std::string(kFishPrompt)};
    default:
      return {"-l"};
  }
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overlay) {
  if (overlay.empty()) return base;
  std::vector<std::string_view> keys;
  for (const std::string& e : overlay) {
    if (std::optional<std::string_view> k = EnvEntryKey(e)) keys.push_back(*k);
  }
  std::vector<std::string> out;
  for (const std::string& e : base) {
    const std::optional<std::string_view> k = EnvEntryKey(e);
    if (!k || std::find(keys.begin(), keys.end(), *k) == keys.end()) out.push_back(e);
  }
  out.insert(out.end(), overlay.begin(), overlay.end());
  return out;
}

std::string MergedLookup(const std::vector<std::string>& env, std::string_view key) {
  for (const std::string& e : env) {
    if (EnvEntryKey(e) == key) return e.substr(key.size() + 1);
  }
  return "";
}

MeshExecHost CurrentMeshExecHost(std::string state_dir) {
  MeshExecHost h;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) h.environ.emplace_back(*e);
  h.shell_path = InteractiveShellPath();
  h.home = MeshExecHomeDir();
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd)) != nullptr) h.cwd = cwd;
  const char* tmp = std::getenv("TMPDIR");
  h.tmp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  h.state_dir = std::move(state_dir);
  return h;
}

MeshExecShellPlan PlanMeshExecShell(const MeshExecHost& host, const MeshExecShellRequest& req) {
  MeshExecShellPlan plan;
  plan.family = MeshExecShellFamilyOf(host.shell_path);
  std::vector<std::string> env = MergeEnv(host.environ, req.env);
  switch (plan.family) {
    case MeshExecShellFamily::kZsh: {
      const std::string home =
          MergedLookup(host.environ, "HOME").empty() ? "/root" : MergedLookup(host.environ, "HOME");
      const std::string rc = "[ -f " + SingleQuoted(home + "/.zshrc") + " ] && . " + SingleQuoted(home + "/.zshrc") +
                             "\n" + std::string(kZshPrompt) + std::string(kZshReporter);
      plan.rc_dir = WriteRcDir(host.tmp_dir, ".zshrc", rc, 0644);
      plan.reporting = !plan.rc_dir.empty();
      if (plan.reporting) env.push_back("ZDOTDIR=" + plan.rc_dir);
      break;
    }
    case MeshExecShellFamily::kBash: {
      const std::string existing = TrimPromptCommand(MergedLookup(env, "PROMPT_COMMAND"));
      ReplaceEnv(&env, "PROMPT_COMMAND", existing.empty() ? std::string(kBashSnippet)
                                                      : existing + ";" + std::string(kBashSnippet));
      plan.reporting = true;
      break;
    }
    case MeshExecShellFamily::kPowerShell:
    case MeshExecShellFamily::kFish:
      plan.reporting = true;
      break;
    case MeshExecShellFamily::kPOSIX:
      plan.rc_dir = WriteRcDir(host.tmp_dir, "rc", kPOSIXScript, 0600);
      plan.reporting = !plan.rc_dir.empty();
      if (plan.reporting) ReplaceEnv(&env, "ENV", plan.rc_dir + "/rc");
      break;
    case MeshExecShellFamily::kOther:
      ReplaceEnv(&env, "PS1", "\\u\\$ ");
      break;
  }

  std::string dir = host.home.empty() ? host.cwd : host.home;
  if (plan.reporting && !host.home.empty() && !host.state_dir.empty()) {
    plan.cwd_key = MeshExecCWDKey(req.stable_id, host.home);
    if (plan.cwd_key) dir = RestoreMeshExecCWD(host.state_dir, *plan.cwd_key, host.home);
  }
  env.push_back("TERM=" + req.term);
  env.push_back("LINES=" + std::to_string(req.rows));
  env.push_back("COLUMNS=" + std::to_string(req.cols));

  std::vector<std::string> args = InteractiveShellArgs(host.shell_path);
  args.insert(args.begin(), host.shell_path);
  plan.command = pty::Command{.path = host.shell_path, .args = std::move(args), .dir = std::move(dir),
                              .env = std::move(env)};
  return plan;
}

void RemoveMeshExecRcDir(const std::string& dir) {
  if (dir.empty()) return;
  ::nftw(
      dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 8,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace halvern::bridge
