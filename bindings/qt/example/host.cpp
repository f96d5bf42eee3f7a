// A host application on Qt, as a small program to copy from. Installed as
// <Host>.app/Contents/MacOS/<Host>, it keeps one instance of the
// application and gets its links by every road the launcher takes: its
// arguments and request record at the start, Open calls from the launcher
// or a second start of itself, and its record on each broadcast.
//
// It prints one line per link, to standard output and, when
// QUORVEL_DEMO_HOST_LOG names a file, to the end of that file too (the
// launcher starts applications with their output on /dev/null). It runs
// until the session bus goes away or a signal ends it. A program with
// windows does the same with QGuiApplication or QApplication.
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

#include <quorvel/qt/QuorvelReceiver.h>

namespace {

void say(const QString& line) {
  const QByteArray text = QStringLiteral("qt host: %1\n").arg(line).toUtf8();
  std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
  std::fflush(stdout);
  const QString log = qEnvironmentVariable("QUORVEL_DEMO_HOST_LOG");
  if (log.isEmpty()) return;
  QFile file(log);
  if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write(text);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QuorvelReceiver receiver;
  // QCoreApplication has taken its own options out of argc and argv.
  switch (receiver.start(argc, argv)) {
    case QuorvelReceiver::Outcome::Forwarded:
      say(QStringLiteral("handed its links to the running instance"));
      return 0;
    case QuorvelReceiver::Outcome::Failed:
      say(QStringLiteral("cannot receive links: ") + receiver.errorString());
      return 1;
    case QuorvelReceiver::Outcome::Started:
      break;
  }
  say(receiver.isListening() ? QStringLiteral("listening")
                             : QStringLiteral("without a session bus"));
  // The links of the start wait until this is connected.
  QObject::connect(&receiver, &QuorvelReceiver::linksReceived,
                   [](const QStringList& urls, const QString& token) {
                     for (const QString& url : urls) {
                       say(token.isNull() ? QStringLiteral("received %1").arg(url)
                                          : QStringLiteral("received %1 with activation token %2")
                                                .arg(url, token));
                     }
                   });
  QObject::connect(&receiver, &QuorvelReceiver::recordFailed, [](const QString& message) {
    say(QStringLiteral("cannot take the record: ") + message);
  });
  QObject::connect(&receiver, &QuorvelReceiver::busClosed, &app, &QCoreApplication::quit);
  if (!receiver.isListening()) {
    // Without a bus the links of the start are all: deliver them, then end.
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  }
  const int status = app.exec();
  say(QStringLiteral("ends"));
  return status;
}
