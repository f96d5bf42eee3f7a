/*
 * Wraps the C library's receiver in a Qt object whose private half owns the host and receiver
 * handles. start() creates both and hangs a socket notifier on the library's descriptor; when that
 * turns readable, dispatch() runs the library. Links come back through the onLinks callback and go
 * out as a signal at once if a slot is connected and nothing waits, else into a queue that a new
 * connection empties through the event loop.
 */
#include "quorvel/qt/QuorvelReceiver.h"

#include <QByteArray>
#include <QMetaMethod>
#include <QSocketNotifier>

#include <utility>
#include <vector>

#include <quorvel/host.h>

namespace {

QString describe(quorvel_status status, const quorvel_error& error) {
  return QString::fromUtf8(quorvel_status_name(status)) + QStringLiteral(": ") +
         QString::fromUtf8(error.message);
}

}  // namespace

class QuorvelReceiverPrivate {
 public:
  explicit QuorvelReceiverPrivate(QuorvelReceiver* owner) : q(owner) {}

  // The notifier goes before the receiver whose descriptor it watches, and waiting links are put
  // back while the receiver still exists. Only the links return to the record: their tokens are
  // dropped.
  ~QuorvelReceiverPrivate() {
    delete notifier;
    // Nothing reached a slot: the record keeps them for the next start.
    QStringList waiting;
    for (const auto& [urls, token] : queue) waiting += urls;
    if (!waiting.isEmpty() && receiver != nullptr) putBack(waiting);
    quorvel_receiver_free(receiver);
    quorvel_host_free(host);
  }

  bool putBack(const QStringList& urls) {
    if (receiver == nullptr) {
      error = QStringLiteral("the receiver has not started or has ended");
      return false;
    }
    // texts owns the UTF-8 bytes and pointers merely borrows them, so texts is filled first and
    // both live until the call returns.
    std::vector<QByteArray> texts;
    std::vector<const char*> pointers;
    texts.reserve(urls.size());
    for (const QString& url : urls) texts.push_back(url.toUtf8());
    for (const QByteArray& text : texts) pointers.push_back(text.constData());
    quorvel_error failure;
    const quorvel_status status =
        quorvel_receiver_put_back(receiver, pointers.data(), pointers.size(), &failure);
    if (status != QUORVEL_OK) error = describe(status, failure);
    return status == QUORVEL_OK;
  }

  static void onLinks(const char* const* urls, size_t count, const char* token, void* data) {
    auto* self = static_cast<QuorvelReceiverPrivate*>(data);
    QStringList list;
    list.reserve(static_cast<qsizetype>(count));
    for (size_t i = 0; i < count; ++i) list.append(QString::fromUtf8(urls[i]));
    const QString activationToken = token == nullptr ? QString() : QString::fromUtf8(token);
    self->deliver(std::move(list), activationToken);
  }

  void deliver(QStringList urls, const QString& token) {
    // In order: nothing overtakes links still waiting for a slot.
    if (!queue.empty() || !q->isSignalConnected(QMetaMethod::fromSignal(
                              &QuorvelReceiver::linksReceived))) {
      queue.emplace_back(std::move(urls), token);
      return;
    }
    emit q->linksReceived(urls, token);
  }

  void flush() {
    flushScheduled = false;
    const QMetaMethod signal = QMetaMethod::fromSignal(&QuorvelReceiver::linksReceived);
    while (!queue.empty() && q->isSignalConnected(signal)) {
      // Taken out before the signal, so a slot that runs the event loop again cannot get the same
      // entry twice. With A and B queued and the only slot disconnecting on A, the loop stops and
      // B stays for the next connection.
      auto [urls, token] = std::move(queue.front());
      queue.erase(queue.begin());
      emit q->linksReceived(urls, token);
    }
  }

  void dispatch() {
    quorvel_error failure;
    const quorvel_status status = quorvel_receiver_dispatch(receiver, &failure);
    if (status == QUORVEL_ERROR_BUS) {
      // Done: the descriptor would stay readable for ever.
      notifier->setEnabled(false);
      // This runs inside the notifier's own activated signal, where a direct delete would destroy
      // the sender in mid-call. The state is cleared before busClosed goes out, so a slot sees
      // isListening() false.
      notifier->deleteLater();
      notifier = nullptr;
      listening = false;
      emit q->busClosed();
    } else if (status != QUORVEL_OK) {
      error = describe(status, failure);
      emit q->recordFailed(error);
    }
  }

  QuorvelReceiver* q;
  quorvel_host* host = nullptr;
  quorvel_receiver* receiver = nullptr;
  QSocketNotifier* notifier = nullptr;
  bool listening = false;
  bool flushScheduled = false;
  QString error;
  std::vector<std::pair<QStringList, QString>> queue;
};

QuorvelReceiver::QuorvelReceiver(QObject* parent)
    : QObject(parent), d(std::make_unique<QuorvelReceiverPrivate>(this)) {}

QuorvelReceiver::~QuorvelReceiver() = default;

QuorvelReceiver::Outcome QuorvelReceiver::start(int argc, char** argv, const QString& bundlePath) {
  if (d->receiver != nullptr || d->host != nullptr) {
    d->error = QStringLiteral("QUORVEL_ERROR_INVALID_ARGUMENT: the receiver has started already");
    return Outcome::Failed;
  }
  quorvel_error failure;
  quorvel_status status = quorvel_host_new(nullptr, &d->host, &failure);
  if (status == QUORVEL_OK) {
    const QByteArray bundle = bundlePath.toUtf8();
    status = quorvel_receiver_new(d->host, bundlePath.isEmpty() ? nullptr : bundle.constData(),
                                  argc, argv, &QuorvelReceiverPrivate::onLinks, d.get(),
                                  &d->receiver, &failure);
  }
  // QUORVEL_FORWARDED comes through here too, as a status other than OK, but leaves the error text
  // alone. Clearing the host pointer keeps the destructor from freeing it a second time.
  if (status != QUORVEL_OK) {
    quorvel_host_free(d->host);
    d->host = nullptr;
    if (status == QUORVEL_FORWARDED) return Outcome::Forwarded;
    d->error = describe(status, failure);
    return Outcome::Failed;
  }
  const int fd = quorvel_receiver_poll_fd(d->receiver);
  // Without a descriptor the start still succeeds, but isListening() stays false and no notifier
  // is made.
  if (fd >= 0) {
    // The descriptor only ever waits to read: one notifier for its life.
    d->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, [this] { d->dispatch(); });
    d->listening = true;
  }
  return Outcome::Started;
}

QString QuorvelReceiver::errorString() const { return d->error; }

bool QuorvelReceiver::isListening() const { return d->listening; }

bool QuorvelReceiver::putBack(const QStringList& urls) { return d->putBack(urls); }

void QuorvelReceiver::connectNotify(const QMetaMethod& signal) {
  // Several connections made before the event loop runs share one flush. flush() clears the flag
  // first, so a slot connected while it delivers can schedule another.
  if (signal != QMetaMethod::fromSignal(&QuorvelReceiver::linksReceived) || d->flushScheduled) {
    return;
  }
  // Once the connection is complete, and on the receiver's own thread.
  d->flushScheduled = true;
  QMetaObject::invokeMethod(this, [this] { d->flush(); }, Qt::QueuedConnection);
}
