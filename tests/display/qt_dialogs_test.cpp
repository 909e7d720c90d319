// The Qt adapter's questions and notices on a real X server and window manager (the test
// display): texts show as written, never as markup, and a question blocks its owner only, so a
// person can still click the program's other windows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/qt/qt_system.h"
#include "qt_spin.h"

namespace talven::qt {
namespace {

QMessageBox* open_box() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

// Runs `call` on a worker, as the program's modules do, and hands the box it opens to `answer`
// on the UI thread (inside the box's own loop), which must close it.
void while_open(const std::function<void()>& call,
                const std::function<void(QMessageBox&)>& answer) {
  std::atomic<bool> returned{false};
  bool answered = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QMessageBox* box = open_box();
    if (answered || box == nullptr || !box->windowHandle() || !box->windowHandle()->isExposed())
      return;
    answered = true;
    answer(*box);
  });
  poll.start();
  std::thread worker([&] {
    call();
    returned = true;
  });
  const bool ended = spin_until([&] { return returned.load(); }, 30'000);
  if (!ended) {
    // Leave no box behind that would keep the worker waiting forever.
    if (QMessageBox* box = open_box()) box->reject();
    spin_until([&] { return returned.load(); }, 30'000);
  }
  worker.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(ended);
}

QAbstractButton* button_showing(QMessageBox& box, const QString& shown) {
  for (QAbstractButton* b : box.buttons())
    if (QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&")) == shown) return b;
  return nullptr;
}

// Checks that every text shows exactly as given; `buttons` are the texts the buttons show.
void expect_literal(QMessageBox& box, const std::string& title, const std::string& message,
                    const QStringList& buttons) {
  EXPECT_EQ(box.windowHandle()->title().toStdString(), title);
  bool found = false;
  for (QLabel* label : box.findChildren<QLabel*>())
    if (label->text().toStdString() == message) {
      found = true;
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << message;
    }
  EXPECT_TRUE(found) << "no label shows " << message;
  for (const QString& text : buttons) {
    QAbstractButton* b = button_showing(box, text);
    ASSERT_NE(b, nullptr) << text.toStdString();
    // "&" shown as itself: no shortcut letter taken from the text.
    EXPECT_TRUE(QKeySequence::mnemonic(b->text()).isEmpty()) << text.toStdString();
  }
}

class QtDialogsTest : public testing::Test {
 protected:
  void SetUp() override {
    owner_.resize(400, 300);
    owner_.move(0, 0);
    owner_.show();
    ASSERT_TRUE(spin_until([&] { return owner_.windowHandle()->isExposed(); }));
  }

  QtUiThread ui_;
  QWidget owner_;
  QtDialogs dialogs_{ui_, [this] { return &owner_; }};
};

TEST_F(QtDialogsTest, MarkupInAnyTextShowsAsWritten) {
  struct Case {
    std::string title, message, accept, refuse;
    bool choose_accept;
  };
  const Case cases[] = {
      {"Update found <b>9.9</b>", R"(version: <a href="https://example.com/">9.9</a>)", "", "",
       false},
      {"Restart [*] now?", "<img src=x onerror=alert(1)><h1>big</h1>", "&Restart",
       "<i>Later</i> & more", true},
      {"<s>Allow</s>", "<p>a &amp; b</p>\nline two", "Yes <a href=x>x</a>", "No", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.accept.empty()) {
      while_open([&] { dialogs_.tell(c.title, c.message); },
                 [&](QMessageBox& box) {
                   expect_literal(box, c.title, c.message, {});
                   box.accept();
                 });
      continue;
    }
    bool result = !c.choose_accept;
    const QString accept = QString::fromStdString(c.accept);
    const QString refuse = QString::fromStdString(c.refuse);
    while_open([&] { result = dialogs_.ask(c.title, c.message, c.accept, c.refuse); },
               [&](QMessageBox& box) {
                 expect_literal(box, c.title, c.message, {accept, refuse});
                 QAbstractButton* b = button_showing(box, c.choose_accept ? accept : refuse);
                 if (b)
                   b->click();
                 else
                   box.reject();
               });
    EXPECT_EQ(result, c.choose_accept);
  }
}

TEST_F(QtDialogsTest, AnOpenNoticeLeavesOtherWindowsClickable) {
  QPushButton other(QStringLiteral("other window"));
  int clicks = 0;
  QObject::connect(&other, &QPushButton::clicked, [&] { ++clicks; });
  other.resize(240, 120);
  other.move(900, 300);
  other.show();
  ASSERT_TRUE(spin_until([&] { return other.windowHandle()->isExposed(); }));

  while_open([&] { dialogs_.tell("Update check failed", "Try again later."); },
             [&](QMessageBox& box) {
               EXPECT_EQ(box.parentWidget(), &owner_);
               EXPECT_EQ(box.windowModality(), Qt::WindowModal);
               EXPECT_FALSE(box.geometry().intersects(other.frameGeometry()));
               const QPoint at = other.mapToGlobal(other.rect().center());
               // A real click through the X server, as a person's mouse gives it.
               const std::string command = "xdotool mousemove --sync " + std::to_string(at.x()) +
                                           " " + std::to_string(at.y()) + " click 1";
               EXPECT_EQ(std::system(command.c_str()), 0);
               EXPECT_TRUE(spin_until([&] { return clicks == 1; }))
                   << "the click on another window did not arrive while the notice was open";
               EXPECT_TRUE(box.isVisible());
               box.accept();
             });
}

}  // namespace
}  // namespace talven::qt

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
