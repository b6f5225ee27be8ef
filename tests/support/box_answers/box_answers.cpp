// A toolkit plugin for tests only, never installed: loaded into a real
// installer program (QT_PLUGIN_PATH naming the folder it is built in,
// QT_QPA_GENERIC_PLUGINS=box-answers), it answers the program's message
// boxes as a user would, by pressing their buttons. ORVANE_TEST_BOX_ANSWERS
// holds the answers in order, one per box ("yes,ok"); each box's text is
// appended as one line to the file ORVANE_TEST_BOX_LOG, and a box left
// without an answer is written as such and closed as with Esc. Runs on the
// GUI thread.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace {

class BoxAnswers : public QObject {
 public:
  BoxAnswers() {
    for (const QByteArray& a : qgetenv("ORVANE_TEST_BOX_ANSWERS").split(','))
      if (!a.isEmpty()) answers_.append(QString::fromLatin1(a.trimmed()).toLower());
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (box && event->type() == QEvent::Show) {
      // Pressed once the box runs its own loop, as a user's click would be.
      QPointer<QMessageBox> p(box);
      QTimer::singleShot(100, this, [this, p] {
        if (p) answer(p);
      });
    }
    return false;
  }

 private:
  void answer(QMessageBox* box) {
    static const struct {
      const char* name;
      QMessageBox::StandardButton button;
    } BUTTONS[] = {{"yes", QMessageBox::Yes},
                   {"no", QMessageBox::No},
                   {"ok", QMessageBox::Ok},
                   {"retry", QMessageBox::Retry},
                   {"cancel", QMessageBox::Cancel}};
    const QString want = answers_.isEmpty() ? QString() : answers_.takeFirst();
    QAbstractButton* button = nullptr;
    for (const auto& b : BUTTONS)
      if (want == QLatin1String(b.name)) button = box->button(b.button);
    write_log(box->text() + (button ? "\t" + want : QStringLiteral("\t(unanswered)")));
    if (button)
      button->click();
    else
      box->reject();
  }

  static void write_log(const QString& line) {
    const QByteArray path = qgetenv("ORVANE_TEST_BOX_LOG");
    if (path.isEmpty()) return;
    QFile f(QString::fromLocal8Bit(path));
    if (!f.open(QIODevice::Append)) return;
    QString flat = line;
    flat.replace('\n', QStringLiteral("\\n"));
    f.write((flat + '\n').toUtf8());
  }

  QStringList answers_;
};

}  // namespace

class BoxAnswersPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "box_answers.json")

 public:
  QObject* create(const QString& key, const QString&) override {
    if (key.compare(QLatin1String("box-answers"), Qt::CaseInsensitive) != 0) return nullptr;
    auto* answers = new BoxAnswers;
    QCoreApplication::instance()->installEventFilter(answers);
    return answers;
  }
};

#include "box_answers.moc"
