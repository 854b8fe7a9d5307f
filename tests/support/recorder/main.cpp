// A recording stand-in for the programs the session helpers run: it writes
// its argv, ids, capability state and environment to
// /run/quillmere-test/records/<name>, then runs the behaviour script
// /run/quillmere-test/behaviour/<name>.sh (if there is one) with its
// arguments. <name> is the base name of the installed copy.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

int main(int argc, char **argv) {
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string name = n > 0 ? std::string {exe, static_cast<std::size_t>(n)} : std::string {"unknown"};
  name = name.substr(name.rfind('/') + 1);

  std::ostringstream record;
  for (int i = 0; i < argc; ++i) {
    record << "argv: " << argv[i] << "\n";
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  ::getresuid(&ruid, &euid, &suid);
  ::getresgid(&rgid, &egid, &sgid);
  record << "uid: " << ruid << " " << euid << " " << suid << "\n";
  record << "gid: " << rgid << " " << egid << " " << sgid << "\n";
  gid_t groups[256];
  const int count = ::getgroups(256, groups);
  record << "groups:";
  for (int i = 0; i < count; ++i) {
    record << " " << groups[i];
  }
  record << "\n";
  std::ifstream status {"/proc/self/status"};
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Cap", 0) == 0 || line.rfind("NoNewPrivs:", 0) == 0) {
      record << line << "\n";
    }
  }
  for (char **e = environ; *e; ++e) {
    record << "env: " << *e << "\n";
  }
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd)) {
    record << "cwd: " << cwd << "\n";
  }

  const std::string path = "/run/quillmere-test/records/" + name;
  {
    std::ofstream out {path + ".new", std::ios::trunc};
    out << record.str();
  }
  std::rename((path + ".new").c_str(), path.c_str());

  const std::string script = "/run/quillmere-test/behaviour/" + name + ".sh";
  if (::access(script.c_str(), R_OK) == 0) {
    std::vector<char *> args {const_cast<char *>("/bin/sh"), const_cast<char *>(script.c_str())};
    for (int i = 1; i < argc; ++i) {
      args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    ::execve("/bin/sh", args.data(), environ);
    std::perror("recorder: /bin/sh");
    return 127;
  }
  return 0;
}
