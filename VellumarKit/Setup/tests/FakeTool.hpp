#pragma once
// A stand-in for the `vl` tool: a POSIX shell script written per case, with its version and its faults written
// into the file, so a copy behaves as the original. Every run appends one line to the log file:
// the arguments, HOME, VL_HOME ("<unset>" when absent) and VL_APP_GROUP_DIR, separated by tabs.
//   --version                    prints "vl <version>"
//   version                      writes $VL_APP_GROUP_DIR/cli.json {"path": its own resolved path}
//   files sync init --root P     creates P
//   auth import                  reads the JSON credential from standard input, checks its four keys and
//                                stores it as $HOME/.vl/credentials.json (0600)
//   __refresh-template           leaves $HOME/.vl/template-refreshed

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct FakeTool {
    std::string version = "1.4.3";
    // A run whose first argument is `failOn` writes these texts and exits with `failStatus`.
    std::string failOn;
    int failStatus = 1;
    std::string failStdout;
    std::string failStderr;
    bool silentVersion = false;  // "--version" prints nothing
    std::string copiedVersion;   // "--version" of a copy (any other resolved path than where it was written)
    std::string announce;        // announced in place of its own path
    bool skipRoot = false;       // "files sync init" creates nothing
    bool flood = false;          // every run writes 1 MiB to each output, then reads all its input

    void write(const std::filesystem::path& at, const std::filesystem::path& log) const {
        std::filesystem::create_directories(at.parent_path());
        std::ostringstream s;
        s << "#!/bin/sh\n"
          << "printf '%s\\tHOME=%s\\tVL_HOME=%s\\tVL_APP_GROUP_DIR=%s\\n' \"$*\" \"$HOME\" \"${VL_HOME-<unset>}\" "
             "\"${VL_APP_GROUP_DIR-<unset>}\" >> '"
          << log.string() << "'\n";
        if (flood) {
            s << "head -c 1048576 /dev/zero | tr '\\0' o\n"
                 "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                 "printf '\\n%s\\n' \"$(wc -c | tr -d ' ')\"\n"
                 "exit 0\n";
        }
        if (!failOn.empty()) {
            s << "if [ \"$1\" = '" << failOn << "' ]; then\n";
            if (!failStdout.empty()) s << "  printf '%s' '" << failStdout << "'\n";
            if (!failStderr.empty()) s << "  printf '%s' '" << failStderr << "' >&2\n";
            s << "  exit " << failStatus << "\nfi\n";
        }
        s << "case \"$1\" in\n"
          << "--version)\n";
        if (!copiedVersion.empty()) {
            s << "  if [ \"$(readlink -f \"$0\")\" != '" << std::filesystem::weakly_canonical(at).string()
              << "' ]; then echo 'vl " << copiedVersion << "'; exit 0; fi\n";
        }
        s << "  " << (silentVersion ? ":" : "echo 'vl " + version + "'") << " ;;\n"
          << "version)\n"
          << "  self=" << (announce.empty() ? "$(readlink -f \"$0\")" : "'" + announce + "'") << "\n"
          << "  printf '{\"path\": \"%s\"}\\n' \"$self\" > \"$VL_APP_GROUP_DIR/cli.json\"\n"
          << "  echo 'vl " << version << "' ;;\n"
          << "files)\n"
          << "  [ \"$2 $3 $4\" = 'sync init --root' ] || { echo \"unknown: $*\" >&2; exit 64; }\n"
          << (skipRoot ? "" : "  mkdir -p \"$5\"\n") << "  echo \"initialized $5\" ;;\n"
          << "auth)\n"
          << "  input=$(cat)\n"
          << "  for key in token apiUrl uid email; do\n"
          << "    case \"$input\" in *\"\\\"$key\\\"\"*) ;; *) echo \"missing $key\" >&2; exit 65 ;; esac\n"
          << "  done\n"
          << "  umask 077; mkdir -p \"$HOME/.vl\"; printf '%s\\n' \"$input\" > \"$HOME/.vl/credentials.json\"\n"
          << "  printf '  Imported the credential.\\n\\n' ;;\n"
          << "__refresh-template) mkdir -p \"$HOME/.vl\"; : > \"$HOME/.vl/template-refreshed\" ;;\n"
          << "*) echo \"unknown: $*\" >&2; exit 64 ;;\n"
          << "esac\n";
        std::ofstream(at) << s.str();
        ::chmod(at.c_str(), 0755);
    }
};

// One logged run.
struct ToolRun {
    std::string arguments, home, vlHome, appGroup;
    bool operator==(const ToolRun&) const = default;
};

inline std::vector<ToolRun> toolRuns(const std::filesystem::path& log) {
    std::vector<ToolRun> runs;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() != 4) continue;
        auto value = [](const std::string& field) { return field.substr(field.find('=') + 1); };
        runs.push_back({fields[0], value(fields[1]), value(fields[2]), value(fields[3])});
    }
    return runs;
}
