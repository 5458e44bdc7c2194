// A throw-away PostgreSQL 15 server for tests: its own data folder and socket folder under a
// scratch folder, listening on its unix socket only (no TCP port), stopped and removed when the
// object goes (also when a test fails). initdb and pg_ctl run as the unprivileged user nobody when
// the tests run as root (PostgreSQL refuses root), as the test's own user otherwise. The superuser
// is `kestro_admin` with trust on the socket; the role `kestro_pw` logs in with a password
// (scram-sha-256) for tests of a wrong one.
#pragma once
#include "support/ChildProcess.h"
#include "support/Files.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestro::test {

class PgServer {
public:
    static constexpr const char* Bin = "/usr/lib/postgresql/15/bin";
    static constexpr const char* Superuser = "kestro_admin";

    PgServer() : root_("kestro-pg")
    {
        if (!root_ || !available())
            return;
        data_ = (root_.path() / "data").string();
        sockets_ = (root_.path() / "run").string();
        ::chmod(root_.path().c_str(), 0755);
        ::mkdir(sockets_.c_str(), 0755);
        ::mkdir(data_.c_str(), 0700);
        if (::geteuid() == 0 &&
            (::chown(sockets_.c_str(), 65534, 65534) != 0 || ::chown(data_.c_str(), 65534, 65534) != 0))
            return;
        const std::string pwfile = (root_.path() / "pw").string();
        writeFile(pwfile, "unused-superuser-password\n");
        ::chmod(pwfile.c_str(), 0644);
        if (asServerUser({std::string(Bin) + "/initdb", "-D", data_, "-U", Superuser, "--auth-local=trust",
                          "--auth-host=reject", "-E", "UTF8", "--locale=C.UTF-8", "--no-instructions", "--no-sync",
                          "--pwfile=" + pwfile}) != 0)
            return;
        // The role with a password authenticates with it; everyone else is trusted on the socket.
        writeFile(std::filesystem::path(data_) / "pg_hba.conf",
                  "local all kestro_pw scram-sha-256\nlocal all all trust\n");
        std::string conf = readFile(std::filesystem::path(data_) / "postgresql.conf");
        conf += "\nlisten_addresses = ''\nunix_socket_directories = '" + sockets_ +
                "'\nfsync = off\nfull_page_writes = off\nmax_connections = 100\n"
                "shared_buffers = 16MB\nlogging_collector = off\n";
        writeFile(std::filesystem::path(data_) / "postgresql.conf", conf);
        started_ = start();
    }
    ~PgServer()
    {
        if (started_)
            stop("immediate");
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    static bool available() { return ::access("/usr/lib/postgresql/15/bin/initdb", X_OK) == 0; }
    bool running() const { return started_; }
    const std::string& socketDir() const { return sockets_; }
    const std::string& dataDir() const { return data_; }
    std::string log() const { return readFile(std::filesystem::path(sockets_) / "server.log"); }

    // A libpq connection string for `dbname` as `user`.
    std::string conninfo(const std::string& dbname = "postgres", const std::string& user = Superuser) const
    {
        return "host=" + sockets_ + " dbname=" + dbname + " user=" + user;
    }
    // psql as the superuser on `dbname`: its output and status.
    CommandResult psql(const std::string& sql, const std::string& dbname = "postgres") const
    {
        const std::string file = (root_.path() / "q.sql").string();
        writeFile(file, sql);
        return runCommand(std::string(Bin) + "/psql -X -q -v ON_ERROR_STOP=1 -At -h " + sockets_ + " -U " +
                          Superuser + " -d " + dbname + " -f " + file);
    }
    // A new database, empty.
    bool createDatabase(const std::string& name) const { return psql("CREATE DATABASE " + name + ";").status == 0; }

    // Stops the server: "fast" or "immediate" (as a crash: no checkpoint, clients cut off).
    bool stop(const std::string& mode = "fast")
    {
        const bool ok = asServerUser({std::string(Bin) + "/pg_ctl", "-D", data_, "-m", mode, "-w", "-s", "stop"}) == 0;
        if (ok)
            started_ = false;
        return ok;
    }
    bool start()
    {
        started_ = asServerUser({std::string(Bin) + "/pg_ctl", "-D", data_, "-w", "-s", "-t", "60", "-l",
                                 sockets_ + "/server.log", "start"}) == 0;
        return started_;
    }

private:
    // Runs the program as nobody under root (as ourselves otherwise); its exit status.
    int asServerUser(const std::vector<std::string>& argv) const
    {
        return inChild([&] {
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                return 98;
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            // pg_ctl's server keeps its standard streams: not the test's pipes
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            if (::getenv("KESTRO_PG_VERBOSE") == nullptr)
                ::dup2(null, 2);
            ::chdir("/");
            ::execv(args[0], args.data());
            return 97;
        });
    }

    ScratchDir root_;
    std::string data_, sockets_;
    bool started_ = false;
};

} // namespace kestro::test
