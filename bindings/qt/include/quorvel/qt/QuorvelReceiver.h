// The host library's receiver as a Qt object: the application's single
// instance on the session bus, and every link sent to it, as a signal on
// the thread's event loop.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QuorvelReceiverPrivate;

// Lives on the thread that made it, which needs a running event loop
// (QCoreApplication or any of its kind) to get links after start(). A slot
// connected to its signals may end it with deleteLater(), not delete.
class QuorvelReceiver : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    // This process is the application's single instance.
    Started,
    // Another instance runs and now has this process's links: end.
    Forwarded,
    // Nothing was handed on; errorString() says why.
    Failed,
  };
  Q_ENUM(Outcome)

  explicit QuorvelReceiver(QObject* parent = nullptr);
  // Gives up the bus name. Links received but never delivered, because no
  // slot was connected, go back to the request record for the next start.
  ~QuorvelReceiver() override;

  // Makes this process the application's single instance, or hands its
  // links to the instance that already runs. `argv` are the program's
  // arguments with the program first; after QCoreApplication has taken its
  // own options out (pass the argc and argv it was given, which it
  // changes). `bundlePath` is the application bundle whose
  // CFBundleIdentifier names it on the bus; empty: the calling program's
  // (three levels above the executable when it lies in
  // <bundle>/Contents/MacOS). Call it once.
  //
  // Links that arrive before a slot is connected to linksReceived, those
  // of `argv` and the request record among them, wait for the first one.
  Outcome start(int argc, char** argv, const QString& bundlePath = QString());

  // What failed, with the library's status name first, after a start
  // that failed or a signal that said so.
  QString errorString() const;

  // Whether links can still come: started on a session bus that has not
  // gone away.
  bool isListening() const;

  // Hands back links that were received and could not be handled now:
  // they go to the front of the application's request record and come
  // again on the receiver's next take (the next broadcast or activation).
  bool putBack(const QStringList& urls);

 signals:
  // Links that arrived by one road, oldest first, with the desktop's
  // activation token that came with them (null when none came): set it as
  // XDG_ACTIVATION_TOKEN before raising a window for them.
  void linksReceived(const QStringList& urls, const QString& activationToken);
  // The session bus went away: no link comes any more.
  void busClosed();
  // A take from the request record failed (a store locked by another
  // program): its links keep waiting for the next take.
  void recordFailed(const QString& message);

 protected:
  void connectNotify(const QMetaMethod& signal) override;

 private:
  friend class QuorvelReceiverPrivate;
  std::unique_ptr<QuorvelReceiverPrivate> d;
};
