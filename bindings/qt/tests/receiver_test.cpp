// QuorvelReceiver against a private session bus, in a temporary home set
// in this process's environment (the library reads it).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <quorvel/qt/QuorvelReceiver.h>

// One fixture object serves all tests: the folder and its home last for the whole run, while
// init() and cleanup() give each test a fresh bus daemon on the same socket path. Each test uses
// its own bundle name and identifier, to stay apart from the others in that shared home.
class ReceiverTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir folder;
  QProcess bus;

  QString busSocket() const { return folder.filePath(QStringLiteral("bus")); }

  // Makes a bundle just complete enough to be named on the bus and returns its path for start(). A
  // failure ends the run with qFatal, since QVERIFY cannot be used in a function that returns a
  // value.
  QString bundle(const QString& name, const QString& identifier) const {
    const QString path = folder.filePath(name + QStringLiteral(".app"));
    QDir().mkpath(path + QStringLiteral("/Contents/MacOS"));
    QFile info(path + QStringLiteral("/Contents/Info.plist"));
    if (!info.open(QIODevice::WriteOnly)) qFatal("cannot write Info.plist");
    info.write(QStringLiteral("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                              "<string>%1</string></dict></plist>")
                   .arg(identifier)
                   .toUtf8());
    return path;
  }

  // Whether the bus accepts connections yet: its socket file alone is not
  // enough, it is bound before the daemon listens.
  bool busListens() const {
    const QByteArray path = QFile::encodeName(busSocket());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero that address{} supplies: with the 108 bytes of Linux, a
    // path of 107 passes and one of 108 is refused, and init() then runs into its timeout.
    if (static_cast<size_t>(path.size()) >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool listening =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return listening;
  }

  // Blocks this thread's event loop until the program ends, so it suits only programs that need no
  // answer from a receiver in this process.
  static int run(const QString& program, const QStringList& arguments) {
    return QProcess::execute(program, arguments);
  }

  // D-Bus calls whose answer comes from this process: started, not waited
  // for, so that the event loop runs meanwhile.
  void callLater(const QStringList& arguments) {
    auto* call = new QProcess(this);
    call->start(QStringLiteral("gdbus"), arguments);
  }

 private slots:
  void init() {
    QVERIFY(folder.isValid());
    const QString home = folder.filePath(QStringLiteral("home"));
    QDir().mkpath(home + QStringLiteral("/.local/share/Ostrawick/Quorvel CC/Common"));
    // Set before any receiver exists, and inherited by child processes: home and bus point into
    // the temporary folder, and tokens left over from the desktop or an earlier test are removed
    // below.
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
    qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + busSocket()).toUtf8());
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");
    // --nofork keeps the daemon this QProcess's own child, so that bus.kill() ends it.
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--address=unix:path=") + busSocket()});
    QTRY_VERIFY_WITH_TIMEOUT(busListens(), 10000);
  }

  void cleanup() {
    bus.kill();
    bus.waitForFinished();
    // A killed daemon gets no chance to remove its socket file.
    QFile::remove(busSocket());
  }

  // The arguments' links, with this process's token, wait for a slot.
  void linksOfTheStartWaitForTheFirstConnectedSlot() {
    const QString app = bundle(QStringLiteral("First"), QStringLiteral("com.example.QtFirst"));
    qputenv("XDG_ACTIVATION_TOKEN", "token-of-the-start");
    // The count of 3 passed to start() leaves out the closing null. --flag is no link and must not
    // show up in the delivery below.
    QByteArray arg0 = "host", arg1 = "first://a", arg2 = "--flag";
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    QuorvelReceiver receiver;
    QCOMPARE(receiver.start(3, argv, app), QuorvelReceiver::Outcome::Started);
    // The start has already read the token; with it gone, a later delivery cannot pick it up by
    // mistake.
    qunsetenv("XDG_ACTIVATION_TOKEN");
    QVERIFY(receiver.isListening());
    // Runs pending events with no slot connected: the link must survive this in the queue.
    // Connecting the spy then only schedules the flush, hence the waiting compare.
    QCoreApplication::processEvents();
    QSignalSpy links(&receiver, &QuorvelReceiver::linksReceived);
    QTRY_COMPARE(links.size(), 1);
    QCOMPARE(links[0][0].toStringList(), QStringList{QStringLiteral("first://a")});
    QCOMPARE(links[0][1].toString(), QStringLiteral("token-of-the-start"));

    // The object path is the identifier with slashes for dots. The empty {} carries no activation
    // token, so the second delivery must have a null one.
    callLater({QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
               QStringLiteral("com.example.QtFirst"), QStringLiteral("--object-path"),
               QStringLiteral("/com/example/QtFirst"), QStringLiteral("--method"),
               QStringLiteral("org.freedesktop.Application.Open"),
               QStringLiteral("['first://opened']"), QStringLiteral("{}")});
    QTRY_COMPARE(links.size(), 2);
    QCOMPARE(links[1][0].toStringList(), QStringList{QStringLiteral("first://opened")});
    QVERIFY(links[1][1].toString().isNull());
  }

  // Links handed back from a slot come again on the next broadcast.
  void linksPutBackComeAgainOnTheNextTake() {
    const QString app = bundle(QStringLiteral("Back"), QStringLiteral("com.example.QtBack"));
    QByteArray arg0 = "host";
    char* argv[] = {arg0.data(), nullptr};
    QuorvelReceiver receiver;
    QCOMPARE(receiver.start(1, argv, app), QuorvelReceiver::Outcome::Started);
    QList<QStringList> seen;
    connect(&receiver, &QuorvelReceiver::linksReceived, this, [&](const QStringList& urls) {
      seen.append(urls);
      // Only the first delivery is put back, so the second one ends the round.
      if (seen.size() == 1) QVERIFY(receiver.putBack(urls));
    });
    callLater({QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
               QStringLiteral("com.example.QtBack"), QStringLiteral("--object-path"),
               QStringLiteral("/com/example/QtBack"), QStringLiteral("--method"),
               QStringLiteral("org.freedesktop.Application.Open"), QStringLiteral("['back://a']"),
               QStringLiteral("{}")});
    QTRY_COMPARE(seen.size(), 1);
    // Keeps the event loop running long enough for a link that came back by itself to show up: it
    // must wait for the broadcast below.
    QTest::qWait(200);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(run(QStringLiteral("dbus-send"),
                 {QStringLiteral("--session"), QStringLiteral("--type=signal"),
                  QStringLiteral("/com/ostrawick/DistributedNotification"),
                  QStringLiteral("com.ostrawick.DistributedNotification."
                                 "OpenQuorvelURINotification")}),
             0);
    QTRY_COMPARE(seen.size(), 2);
    QCOMPARE(seen[1], QStringList{QStringLiteral("back://a")});
  }

  // A second start of the example host forwards its link and ends; the
  // bus's end is told by a signal.
  void aSecondStartIsForwardedAndTheBusEndIsSignalled() {
    const QString app = bundle(QStringLiteral("Twice"), QStringLiteral("com.example.QtTwice"));
    const QString program = app + QStringLiteral("/Contents/MacOS/Twice");
    // Copied into the bundle so that the host, which passes no bundle path, finds Twice.app three
    // levels above itself and with it the same identifier as the receiver here.
    QVERIFY(QFile::copy(QStringLiteral(QUORVEL_QT_EXAMPLE_HOST), program));
    QByteArray arg0 = "host";
    char* argv[] = {arg0.data(), nullptr};
    QuorvelReceiver receiver;
    QCOMPARE(receiver.start(1, argv, app), QuorvelReceiver::Outcome::Started);
    QSignalSpy links(&receiver, &QuorvelReceiver::linksReceived);
    QSignalSpy closed(&receiver, &QuorvelReceiver::busClosed);
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("token-of-the-second"));
    environment.remove(QStringLiteral("QUORVEL_DEMO_HOST_LOG"));
    second.setProcessEnvironment(environment);
    second.start(program, {QStringLiteral("twice://second")});
    QTRY_COMPARE_WITH_TIMEOUT(links.size(), 1, 10000);
    QCOMPARE(links[0][0].toStringList(), QStringList{QStringLiteral("twice://second")});
    QCOMPARE(links[0][1].toString(), QStringLiteral("token-of-the-second"));
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 10000);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), "qt host: handed its links to the running instance\n");

    // The end of the connection makes the descriptor readable, dispatch() gets QUORVEL_ERROR_BUS
    // and busClosed follows. cleanup() kills once more, which does nothing to a process that has
    // ended.
    bus.kill();
    QTRY_COMPARE(closed.size(), 1);
    QVERIFY(!receiver.isListening());
  }
};

// Gives the tests a QCoreApplication, whose event loop the notifier and the queued flush need,
// without a display.
QTEST_GUILESS_MAIN(ReceiverTest)
#include "receiver_test.moc"
