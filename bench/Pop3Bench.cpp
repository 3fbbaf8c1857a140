// POP3 against a Dovecot started here (as the tests start it): Retrieve of a
// 10 MB message against curl fetching the same message, and the summaries of
// a 1,000-message mailbox against Python's poplib sending the same TOP n 1.
// Run by hand; prints the figures.

#include "framework/Application.h"
#include "sock/AddressHelpers.h"
#include "sock/SocketModule.h"
#include "support/RealServers.h"
#include "tcpip/T_Pop3.h"

#include <QProcess>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double RunMs(const QString& program, const QStringList& args)
{
    QProcess p;
    const auto start = Clock::now();
    p.start(program, args);
    p.waitForFinished(120000);
    const double ms = MsSince(start);
    if (p.exitCode() != 0)
        std::fprintf(stderr, "%s failed: %s\n", program.toLocal8Bit().constData(), p.readAllStandardError().constData());
    return ms;
}

T_Pop3& Aim(T_Pop3& pop, uint16_t port)
{
    pop.Hostname = "127.0.0.1";
    pop.RemotePort = port;
    pop.UserName = "alice";
    pop.Password = "secret";
    return pop;
}

} // namespace

int main(int argc, char** argv)
{
    Application app(argc, argv);
    StartAddressHelpers();
    StartSocketModule();
    {
        testsupport::DovecotServer dovecot;
        if (!dovecot.Problem().empty()) {
            std::fprintf(stderr, "%s\n", dovecot.Problem().c_str());
            return 1;
        }
        std::string big = "From: big@example.test\r\nSubject: big\r\n\r\n";
        while (big.size() < 10u * 1024 * 1024)
            big += std::string(78, 'b') + "\r\n";
        dovecot.AddMessage(big);
        const std::string url = "pop3://alice:secret@127.0.0.1:" + std::to_string(dovecot.port()) + "/1";
        RunMs("curl", {"-s", "-o", "/dev/null", QString::fromStdString(url)}); // warms the server's index
        double ours = 1e9, curl = 1e9;
        for (int i = 0; i < 5; ++i) {
            T_Pop3 pop;
            const auto start = Clock::now();
            Aim(pop, dovecot.port()).Login();
            pop.Retrieve(1);
            pop.Logout();
            ours = std::min(ours, MsSince(start));
            curl = std::min(curl, RunMs("curl", {"-s", "-o", "/dev/null", QString::fromStdString(url)}));
        }
        std::printf("Retrieve of a 10 MB message: ours %.0f ms, curl %.0f ms (best of 5; ratio %.2f)\n", ours, curl,
                    ours / curl);
    }
    {
        testsupport::DovecotServer dovecot;
        for (int i = 0; i < 1000; ++i)
            dovecot.AddMessage("From: sender" + std::to_string(i) + "@example.test\r\nSubject: message " +
                               std::to_string(i) + "\r\n\r\nbody\r\nmore\r\n");
        T_Pop3 warm;
        Aim(warm, dovecot.port()).Login();
        warm.Logout();
        const std::string script =
            "import poplib\np = poplib.POP3('127.0.0.1', " + std::to_string(dovecot.port()) +
            ")\np.user('alice')\np.pass_('secret')\nn = len(p.list()[1])\n"
            "for i in range(n, 0, -1):\n    p.top(i, 1)\np.quit()\n";
        double ours = 1e9, python = 1e9;
        for (int i = 0; i < 3; ++i) {
            T_Pop3 pop;
            const auto start = Clock::now();
            Aim(pop, dovecot.port()).Login();
            pop.GetHeaders();
            pop.Logout();
            ours = std::min(ours, MsSince(start));
            python = std::min(python, RunMs("python3", {"-c", QString::fromStdString(script)}));
        }
        std::printf("Login, GetHeaders and Logout of 1,000 messages: ours %.0f ms, Python poplib %.0f ms "
                    "(best of 3)\n", ours, python);
    }
    EndSocketModule();
    EndAddressHelpers();
    return 0;
}
