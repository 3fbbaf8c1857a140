// POP3 against a Dovecot started here (as the tests start it): Retrieve of a
// 10 MB message against curl fetching the same message, on a plain connection
// and over implicit TLS (a test authority both clients trust), and the
// summaries of a 1,000-message mailbox against Python's poplib sending the
// same TOP n 1. Run by hand; prints the figures (medians: the machine is
// shared, and one round may be unlucky either way).

#include "BenchTiming.h"
#include "framework/Application.h"
#include "sock/AddressHelpers.h"
#include "sock/SocketModule.h"
#include "support/RealServers.h"
#include "support/TestCa.h"
#include "tcpip/T_Pop3.h"

#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int Rounds = 7;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

T_Pop3& Aim(T_Pop3& pop, uint16_t port, TlsMode mode = TlsMode::Plain)
{
    pop.Hostname = "127.0.0.1";
    pop.RemotePort = port;
    pop.UserName = "alice";
    pop.Password = "secret";
    pop.Tls.Mode = mode;
    return pop;
}

std::string BigMessage()
{
    std::string big = "From: big@example.test\r\nSubject: big\r\n\r\n";
    while (big.size() < 10u * 1024 * 1024)
        big += std::string(78, 'b') + "\r\n";
    return big;
}

// Login, RETR 1 and QUIT by us and by curl, in turns, Rounds times.
void RetrieveRace(const char* label, uint16_t port, TlsMode mode, const QStringList& curlArgs, size_t lines)
{
    RunMs("curl", curlArgs); // warms the server's index
    std::vector<double> ours, curl;
    for (int i = 0; i < Rounds; ++i) {
        T_Pop3 pop;
        const auto start = Clock::now();
        Aim(pop, port, mode).Login();
        pop.Retrieve(1);
        pop.Logout();
        ours.push_back(MsSince(start));
        if (pop.Lines.size() != lines)
            std::fprintf(stderr, "%s: %zu lines instead of %zu\n", label, pop.Lines.size(), lines);
        curl.push_back(RunMs("curl", curlArgs));
    }
    std::printf("Retrieve of a 10 MB message, %s: ours %.0f ms, curl %.0f ms (median of %d; ratio %.2f)\n", label,
                Median(ours), Median(curl), Rounds, Median(ours) / Median(curl));
}

} // namespace

int main(int argc, char** argv)
{
    Application app(argc, argv);
    StartAddressHelpers();
    StartSocketModule();
    const std::string big = BigMessage();
    const size_t lines = size_t(std::count(big.begin(), big.end(), '\n'));
    {
        testsupport::DovecotServer dovecot;
        if (!dovecot.Problem().empty()) {
            std::fprintf(stderr, "%s\n", dovecot.Problem().c_str());
            return 1;
        }
        dovecot.AddMessage(big);
        const std::string url = "pop3://alice:secret@127.0.0.1:" + std::to_string(dovecot.port()) + "/1";
        RetrieveRace("plain", dovecot.port(), TlsMode::Plain, {"-s", "-o", "/dev/null", QString::fromStdString(url)},
                     lines);
    }
    {
        testsupport::TestCa ca;
        const testsupport::TestCa::Issued certificate = ca.Issue("127.0.0.1");
        testsupport::DovecotServer dovecot(&certificate);
        if (!dovecot.Problem().empty()) {
            std::fprintf(stderr, "%s\n", dovecot.Problem().c_str());
            return 1;
        }
        const testsupport::TrustScope trust(ca.Authority());
        dovecot.AddMessage(big);
        const std::string url = "pop3s://alice:secret@127.0.0.1:" + std::to_string(dovecot.tlsPort()) + "/1";
        RetrieveRace("implicit TLS", dovecot.tlsPort(), TlsMode::Implicit,
                     {"-s", "--cacert", QString::fromStdString(ca.Authority()), "-o", "/dev/null",
                      QString::fromStdString(url)},
                     lines);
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
        std::vector<double> ours, python;
        for (int i = 0; i < 3; ++i) {
            T_Pop3 pop;
            const auto start = Clock::now();
            Aim(pop, dovecot.port()).Login();
            pop.GetHeaders();
            pop.Logout();
            ours.push_back(MsSince(start));
            python.push_back(RunMs("python3", {"-c", QString::fromStdString(script)}));
        }
        std::printf("Login, GetHeaders and Logout of 1,000 messages: ours %.0f ms, Python poplib %.0f ms "
                    "(median of 3)\n", Median(ours), Median(python));
    }
    EndSocketModule();
    EndAddressHelpers();
    return 0;
}
