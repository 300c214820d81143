#include "nimbrel/platform/service.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/files.hpp"

extern char** environ;

namespace nimbrel::platform {

namespace fs = std::filesystem;

namespace {

// Runs a program with arguments (no shell) and waits for it; its exit code.
Result<int> run_and_wait(std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(Error(os_error_text(rc)).context("cannot run " + args[0]));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(Error(os_error_text(errno)).context("waiting for " + args[0]));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Escapes one word for a double-quoted systemd command line: C-style
// backslash escapes, "%%" for a literal percent (specifiers), "$$" for a
// literal dollar (variable expansion).
std::string quote_for_systemd(std::string_view word) {
    std::string out = "\"";
    for (const char c : word) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

class SystemdServiceManager final : public ServiceManager {
public:
    explicit SystemdServiceManager(SystemdOptions o) : o_(std::move(o)) {}

    Result<std::string> install(const ServiceDefinition& service) override {
        auto text = systemd_unit_text(service);
        if (!text) return std::unexpected(text.error());
        const std::string unit = systemd_unit_name(service.name);
        const fs::path path = o_.unit_dir / unit;
        // Like the service manager's "already exists": an existing unit is left as it is.
        if (auto created = create_file_exclusive(path, *text, 0644); !created)
            return std::unexpected(created.error().context("cannot write the systemd unit " + path.string()));
        if (!o_.manage)
            return "Installed systemd unit '" + path.string() +
                   "'. systemd is not managing this system (it is not PID 1 here), so enable the unit by hand: "
                   "systemctl enable " +
                   unit;
        if (auto s = systemctl({"daemon-reload"}); !s) return std::unexpected(s.error());
        if (auto s = systemctl({"enable", unit}); !s) return std::unexpected(s.error());
        return "Installed systemd unit '" + path.string() + "' (enabled at boot). Start it with: systemctl start " +
               unit;
    }

    Result<std::string> uninstall(std::string_view name) override {
        const std::string unit = systemd_unit_name(name);
        const fs::path path = o_.unit_dir / unit;
        if (o_.manage) {
            // Best effort, not waited for, as with the service manager's stop request.
            (void)systemctl({"stop", "--no-block", unit});
            (void)systemctl({"disable", unit});
        }
        if (::unlink(path.c_str()) != 0)
            return fail(Error(os_error_text(errno)).context("cannot remove the systemd unit " + path.string()));
        if (o_.manage) (void)systemctl({"daemon-reload"});
        return "Removed systemd unit '" + path.string() + "'.";
    }

    Status run_dispatcher(std::string_view, ServiceMain) override {
        return fail("the process was not started by a service control manager");
    }

private:
    Status systemctl(std::vector<std::string> args) {
        args.insert(args.begin(), o_.systemctl);
        const std::string what = args[0] + " " + args[1];
        auto code = run_and_wait(std::move(args));
        if (!code) return std::unexpected(code.error());
        if (*code != 0) return fail(what + " failed with exit code " + std::to_string(*code));
        return {};
    }

    SystemdOptions o_;
};

}  // namespace

std::string systemd_unit_name(std::string_view service_name) { return std::string(service_name) + ".service"; }

Result<std::string> systemd_unit_text(const ServiceDefinition& service) {
    const fs::path exe(service.executable);
    if (!exe.is_absolute()) return fail("the executable path " + service.executable + " is not absolute");
    for (const std::string* field : {&service.executable, &service.display_name, &service.description})
        for (const char c : *field)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return fail("the service definition holds a control character");
    std::string text;
    text += "# " + service.description + "\n";
    text += "[Unit]\n";
    text += "Description=" + service.display_name + "\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n\n";
    text += "[Service]\n";
    // READY=1 comes once the supervised service has started.
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + quote_for_systemd(service.executable) + "\n";
    // The program restarts the service it supervises; systemd restarting
    // the program as well would only race it.
    text += "Restart=no\n";
    // SIGTERM to the program alone, which stops its service first; what is
    // left after the stop time-out is killed.
    text += "KillMode=mixed\n";
    text += "TimeoutStopSec=30\n\n";
    text += "[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

std::unique_ptr<ServiceManager> systemd_service_manager(SystemdOptions options) {
    return std::make_unique<SystemdServiceManager>(std::move(options));
}

std::unique_ptr<ServiceManager> system_service_manager() {
    SystemdOptions o;
    if (auto dir = env_var("NIMBREL_SYSTEMD_UNIT_DIR"); dir && !dir->empty()) {
        o.unit_dir = *dir;
    } else {
        // The test sd_booted() makes: systemd creates this directory when it runs as PID 1.
        std::error_code ec;
        o.manage = fs::is_directory("/run/systemd/system", ec);
    }
    return systemd_service_manager(std::move(o));
}

}  // namespace nimbrel::platform
