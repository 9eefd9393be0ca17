/*
 * Runs a real nginx as a child process for as long as an NginxServer object lives. The constructor
 * makes a temporary folder, and startOnce() picks ports, writes the config there, spawns nginx and
 * polls until it accepts connections. A failed start ends in an exception, which the constructor
 * turns into another attempt when the address was in use. pid_ is above zero just while there is a
 * child to reap; stop() relies on that, so it also works after a failed start.
 */
#include "support/NginxServer.h"

#include "support/TestPki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

// A port that was free a moment ago. nginx binds it a little later, so another process may
// take it meanwhile; the caller retries the start when nginx reports the address in use.
uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool Accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// A file that cannot be opened gives an empty string, so errorLog() also works before nginx has
// written a log.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

NginxServer::NginxServer(NginxOptions options) : options_(std::move(options)) {
    // An empty certFile replaces both paths, even a keyFile that was set, since a key must match
    // its certificate.
    if (options_.certFile.empty()) {
        options_.certFile = Pki().server.cert;
        options_.keyFile = Pki().server.key;
    }
    // mkdtemp() replaces the six X characters in place, so it needs the string's own writable
    // buffer, and tmpl then holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nginx-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::string lastError;
    // Up to 8 tries, each with newly picked ports. Another kind of failure, such as a bad
    // directive, would repeat itself, so it leaves the loop at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        try {
            startOnce();
            return;
        } catch (const std::exception& e) {
            lastError = e.what();
            // After a timeout nginx is still running; it has to go before the next try or before
            // the folder is removed.
            stop();
            if (lastError.find("Address already in use") == std::string::npos)
                break;
        }
    }
    // The destructor does not run when a constructor throws, so the folder is removed here. The
    // error_code overload keeps a failed removal from hiding lastError behind another exception.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error("nginx did not start: " + lastError);
}

NginxServer::~NginxServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string NginxServer::httpsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

std::string NginxServer::httpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string NginxServer::errorLog() const {
    return ReadFile(dir_ + "/error.log");
}

void NginxServer::startOnce() {
    httpsPort_ = FreePort();
    httpPort_ = options_.plainHttp ? FreePort() : 0;
    // errorLog() should report this attempt alone, not lines from the one before.
    std::filesystem::remove(dir_ + "/error.log");

    std::ostringstream conf;
    if (::geteuid() == 0) {
        // Workers of a root master would drop to "nobody", who cannot read temporary folders.
        passwd* pw = ::getpwuid(0);
        conf << "user " << (pw ? pw->pw_name : "root") << ";\n";
    }
    // With the daemon off the master stays the process spawned below, so its pid is the one that
    // waitpid() and kill() need.
    conf << "daemon off;\nmaster_process on;\nworker_processes " << options_.workers << ";\n"
         << "pid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log warn;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         << "  default_type application/octet-stream;\n"
         << "  access_log off;\n"
         << "  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 100000;\n"
         << "  client_body_temp_path " << dir_ << "/client_body;\n"
         << "  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n"
         << options_.httpConfig << "\n";
    auto server = [&](uint16_t port, bool tls) {
        conf << "  server {\n    listen 127.0.0.1:" << port << (tls ? " ssl" : "") << ";\n"
             << "    server_name localhost;\n    root " << options_.root << ";\n";
        if (tls) {
            conf << "    ssl_certificate " << options_.certFile << ";\n"
                 << "    ssl_certificate_key " << options_.keyFile << ";\n"
                 << "    ssl_protocols " << options_.tlsProtocols << ";\n";
        }
        conf << "    " << options_.serverConfig << "\n  }\n";
    };
    server(httpsPort_, true);
    if (options_.plainHttp)
        server(httpPort_, false);
    conf << "}\n";
    std::string confPath = dir_ + "/nginx.conf";
    {
        std::ofstream out(confPath);
        out << conf.str();
        if (!out)
            throw std::runtime_error("cannot write " + confPath);
    }

    std::string errArg = dir_ + "/error.log";
    std::vector<std::string> args = {"/usr/sbin/nginx", "-q", "-p", dir_, "-e", errArg, "-c",
                                     confPath};
    // argv points into the strings of args, so args must stay unchanged until posix_spawn()
    // returns. The list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string outPath = dir_ + "/stderr.log";
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // The actions run in the order added: descriptor 1 must be the log file before 2 becomes a
    // copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot run nginx: ") + std::strerror(rc));
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // nginx exited early, for example on a config error. It is reaped now, so pid_ is reset to
        // keep stop() from signalling a pid that may have been reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(errorLog() + ReadFile(outPath));
        }
        if (Accepts(httpsPort_) && (!options_.plainHttp || Accepts(httpPort_)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("nginx did not accept connections in time: " + errorLog());
}

void NginxServer::stop() {
    // A pid of -1 passed to kill() would signal every process the user may signal, so this check
    // is more than a shortcut.
    if (pid_ <= 0)
        return;
    // A fast shutdown of the master ends its workers; kill them all if it hangs.
    ::kill(pid_, SIGTERM);
    // 1000 polls of 10 ms give nginx about 10 seconds. ECHILD means that the child is already
    // reaped, so there is nothing left to wait for.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace testsupport
