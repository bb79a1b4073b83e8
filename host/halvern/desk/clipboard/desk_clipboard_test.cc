/*
 * Exercises the clipboard on a real Qt event queue, with the test's main thread acting as the GUI
 * thread. The fixture gives DeskClipboard a runner that passes work to the main queue with a
 * timeout, so calls from other threads depend on that queue being served. The first tests check
 * tokens, image checks and threading directly, and one goes through the C function table. The last
 * group adds LocalClipboardImage with a temporary cache folder, where the change token decides
 * whether a remembered answer still holds.
 */
#include "host/halvern/desk/clipboard/desk_clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/channel/qt_main_queue.h"
#include "host/halvern/desk/clipboard/capi_clipboard.h"
#include "host/halvern/desk/clipboard/clipboard_image.h"
#include "host/halvern/desk/clipboard/local_clipboard_image.h"
#include "qvtime/clock.h"

namespace velmora::desk {
namespace {

// Takes the format by name so that tests can build accepted input (PNG, JPEG) as well as a valid
// image of a refused kind (BMP).
QByteArray Encoded(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return out;
}

QImage Picture(int w, int h, QColor color) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

// A view, not a copy: the QByteArray must outlive the call that uses it. A temporary passed inside
// a call expression lasts until that full expression ends, which is long enough here.
std::span<const uint8_t> Bytes(const QByteArray& b) {
  return {reinterpret_cast<const uint8_t*>(b.constData()), static_cast<size_t>(b.size())};
}

std::vector<uint8_t> Vec(const QByteArray& b) { return {b.begin(), b.end()}; }

// The test's thread is the GUI thread; bridge calls come from a worker.
class DeskClipboardTest : public ::testing::Test {
 protected:
  // Runs fn on a worker while the GUI thread keeps its event loop going.
  void OnWorker(const std::function<void()>& fn) {
    bool done = false;
    std::thread worker([&] {
      fn();
      // Posted instead of called from the worker, because the queue is served once exec() runs. A
      // quit() issued before exec() would have no effect and leave the loop to the guard. It also
      // keeps writes to done on the GUI thread, so the flag needs no lock.
      queue_->Post([&] {
        done = true;
        QCoreApplication::quit();
      });
    });
    // Ends the loop after 15 seconds if the posted callback has not run; done is then still false
    // and the expectation below reports it.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::quit(); });
    guard.start(15000);
    QCoreApplication::exec();
    worker.join();
    EXPECT_TRUE(done) << "the worker did not finish within the guard";
  }

  bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
  }

  std::shared_ptr<channel::MainQueue> queue_ = channel::NewQtMainQueue(std::make_shared<halvern::qvtime::StdClock>());
  // The runner holds its own share of the queue. The timeout comes from DeskClipboard, and the
  // result of RunOnMainSync tells it whether the work ran in time.
  DeskClipboard clip_{[q = queue_](std::function<void()> fn, halvern::Duration timeout) {
    return q->RunOnMainSync(std::move(fn), timeout);
  }};
};

TEST_F(DeskClipboardTest, OwnWritesMoveTheTokenOnceBeforeReturning) {
  const int64_t t0 = clip_.ChangeToken();
  ASSERT_FALSE(clip_.SetText("héllo"));
  const int64_t t1 = clip_.ChangeToken();
  EXPECT_EQ(t1, t0 + 1);
  // Delivers clipboard notifications still pending from the write. The token must not count the
  // same write a second time when they arrive.
  QCoreApplication::processEvents();
  EXPECT_EQ(clip_.ChangeToken(), t1);
  EXPECT_EQ(clip_.ReadText(), "héllo");
  EXPECT_TRUE(clip_.ReadImage().empty());

  // Empty text is still a write: it succeeds and moves the token by one, although reading it back
  // looks the same as having no text.
  ASSERT_FALSE(clip_.SetText(""));
  EXPECT_EQ(clip_.ChangeToken(), t1 + 1);
  EXPECT_EQ(clip_.ReadText(), "");
}

TEST_F(DeskClipboardTest, ImagesReadBackUnchangedAndBadOnesChangeNothing) {
  const QByteArray png = Encoded(Picture(3, 2, Qt::red), "PNG");
  ASSERT_FALSE(clip_.SetImage(Bytes(png)));
  // Compares whole byte arrays, so a PNG has to come back as it was given and not as a fresh
  // encoding of the same pixels.
  EXPECT_EQ(clip_.ReadImage(), Vec(png));

  // A JPEG is taken too, and read back as PNG.
  ASSERT_FALSE(clip_.SetImage(Bytes(Encoded(Picture(4, 4, Qt::blue), "JPEG"))));
  // Compares decoded dimensions and not bytes, since the JPEG was encoded anew. Naming "PNG" makes
  // fromData fail on another format, which would give an empty size.
  const std::vector<uint8_t> again = clip_.ReadImage();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(QImage::fromData(again.data(), static_cast<int>(again.size()), "PNG").size(), QSize(4, 4));

  ASSERT_FALSE(clip_.SetText("kept"));
  const int64_t token = clip_.ChangeToken();
  // In order: no bytes, bytes that are no image, a valid image in a format not taken, a PNG one
  // pixel wider than the 8192 limit, and a PNG cut off halfway. The last still starts like a real
  // PNG, so looking at its first bytes would not be enough to refuse it.
  const QByteArray bad[] = {QByteArray(), QByteArray("not an image at all"),
                            Encoded(Picture(2, 2, Qt::green), "BMP"), Encoded(Picture(8193, 1, Qt::black), "PNG"),
                            png.left(png.size() / 2)};
  for (const QByteArray& b : bad) {
    EXPECT_EQ(clip_.SetImage(Bytes(b)).Message(), "invalid image data") << b.size();
  }
  // Read after the whole loop, so one refused image that moved the token or replaced the text
  // would show here.
  EXPECT_EQ(clip_.ChangeToken(), token);
  EXPECT_EQ(clip_.ReadText(), "kept");
}

TEST_F(DeskClipboardTest, BridgeThreadCallsRunOnTheGUIThread) {
  const QByteArray png = Encoded(Picture(5, 5, Qt::yellow), "PNG");
  // The worker uses EXPECT and not ASSERT: the checks are non-fatal, so the lambda runs to its end
  // whatever fails.
  OnWorker([&] {
    EXPECT_FALSE(clip_.SetText("from the bridge"));
    EXPECT_EQ(clip_.ReadText(), "from the bridge");
    EXPECT_FALSE(clip_.SetImage(Bytes(png)));
    EXPECT_EQ(clip_.ReadImage(), Vec(png));
  });
}

TEST_F(DeskClipboardTest, BusyGUIThreadAnswersEmptyAndBusyAfterASecond) {
  ASSERT_FALSE(clip_.SetText("before"));
  const int64_t token = clip_.ChangeToken();
  // These start with values no call should answer, so the empty results checked below must have
  // been written by the reads.
  std::string text = "unset";
  std::vector<uint8_t> image = {1};
  halvern::Error text_err, image_err;
  int64_t seen = -1;
  const auto start = std::chrono::steady_clock::now();
  // The GUI thread does not look at its queue until the worker is done.
  std::thread worker([&] {
    text = clip_.ReadText();
    image = clip_.ReadImage();
    text_err = clip_.SetText("lost");
    // A valid PNG, so that the error can come from the busy thread and not from the image check.
    image_err = clip_.SetImage(Bytes(Encoded(Picture(1, 1, Qt::red), "PNG")));
    seen = clip_.ChangeToken();
  });
  // Blocks the GUI thread outside its event loop, so both reads and both writes run into their
  // timeout. Four waits of 1000 ms give the lower bound of 4000 checked below; there is no upper
  // bound, as a loaded machine may take longer.
  worker.join();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("four calls against a busy GUI thread took %lld ms (1000 ms each expected)\n",
              static_cast<long long>(ms));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(text_err.Message(), "clipboard busy");
  EXPECT_EQ(image_err.Message(), "clipboard busy");
  // The token can be had while the GUI thread is busy, and the two failed writes have not moved
  // it.
  EXPECT_EQ(seen, token);
  EXPECT_GE(ms, 4000);
  // Gives work left in the queue by the timed-out calls its chance to run. The text must still be
  // "before": a write reported as busy may not take effect later.
  QCoreApplication::processEvents();
  EXPECT_EQ(clip_.ReadText(), "before");
}

TEST(DeskClipboardTableTest, TheBridgesTableReachesTheClipboard) {
  auto queue = channel::NewQtMainQueue(std::make_shared<halvern::qvtime::StdClock>());
  HalvernDeskClipboard table = DeskClipboardTable(std::make_shared<DeskClipboard>(
      [queue](std::function<void()> fn, halvern::Duration timeout) { return queue->RunOnMainSync(fn, timeout); }));
  char* err = nullptr;
  const int64_t t0 = table.change_token(table.ctx);
  // A null text pointer is accepted and acts as empty text, as the read below shows.
  ASSERT_TRUE(table.set_text(table.ctx, nullptr, &err));
  EXPECT_NE(table.change_token(table.ctx), t0);
  char* text = table.read_text(table.ctx, &err);
  EXPECT_STREQ(text, "");
  free(text);
  // Starts non-zero to prove that read_image sets the length to 0 itself when it returns null.
  size_t len = 7;
  EXPECT_EQ(table.read_image(table.ctx, &len, &err), nullptr);
  EXPECT_EQ(len, 0u);

  EXPECT_FALSE(table.set_image(table.ctx, nullptr, 0, &err));
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "invalid image data");
  // Strings and buffers handed out by the table belong to the caller and are released with free().
  // The pointer is cleared so that the last check can tell whether a later call set an error.
  free(err);
  err = nullptr;

  const QByteArray png = Encoded(Picture(2, 2, Qt::white), "PNG");
  ASSERT_TRUE(table.set_image(table.ctx, reinterpret_cast<const uint8_t*>(png.constData()),
                              static_cast<size_t>(png.size()), &err));
  uint8_t* bytes = table.read_image(table.ctx, &len, &err);
  // QByteArray copies the buffer, and the comparison is over before the buffer is freed.
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(len)), png);
  free(bytes);
  EXPECT_EQ(err, nullptr);
  // Gives back the context, so it has to be the last use of the table.
  table.release(table.ctx);
}

// Member order matters: cache_ is built from dir_, and local_ from cache_ and the base class's
// clip_. The cache folder does not exist at first, so Read has to cope with that and create it.
class LocalClipboardImageTest : public DeskClipboardTest {
 protected:
  QTemporaryDir dir_;
  std::string cache_ = dir_.path().toStdString() + "/Velmora/clipboard";
  LocalClipboardImage local_{clip_, cache_};
};

TEST_F(LocalClipboardImageTest, ReadCachesTheImageByHashAndRemembersIt) {
  ASSERT_FALSE(clip_.SetText("only text"));
  EXPECT_FALSE(local_.Read().has_value());
  // The second call sees an unchanged token and must repeat the remembered "none".
  EXPECT_FALSE(local_.Read().has_value());

  const QByteArray png = Encoded(Picture(6, 3, Qt::cyan), "PNG");
  ASSERT_FALSE(clip_.SetImage(Bytes(png)));
  const auto first = local_.Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->hash, Sha256Hex(png));
  EXPECT_EQ(first->path, cache_ + "/clip-" + first->hash + ".png");
  QFile f(QString::fromStdString(first->path));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), png);

  // The same image copied again: a new token, the same file and hash.
  ASSERT_FALSE(clip_.SetImage(Bytes(png)));
  // The new token makes Read fetch the image again; since the file name comes from the hash, it
  // lands on the same path.
  const auto second = local_.Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(second->hash, first->hash);
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(LocalClipboardImageTest, SetAnswersItsOwnPathUntilTheClipboardChanges) {
  const QString picture = dir_.path() + "/received.png";
  const QByteArray png = Encoded(Picture(2, 7, Qt::magenta), "PNG");
  ASSERT_TRUE(WriteFile(picture, png));
  ASSERT_TRUE(local_.Set(picture.toStdString()));
  const auto read = local_.Read();
  ASSERT_TRUE(read.has_value());
  // The path lies outside the cache folder, so this answer can only be the one Set remembered, not
  // a file written by Read.
  EXPECT_EQ(read->path, picture.toStdString());
  EXPECT_EQ(read->hash, Sha256Hex(png));
  EXPECT_EQ(clip_.ReadImage(), Vec(png));

  const QString text_file = dir_.path() + "/notes.txt";
  ASSERT_TRUE(WriteFile(text_file, "plain words"));
  const int64_t token = clip_.ChangeToken();
  // Two ways to fail: the text file opens but is refused as an image, while the missing file
  // cannot be opened. Neither may touch the clipboard.
  EXPECT_FALSE(local_.Set(text_file.toStdString()));
  EXPECT_FALSE(local_.Set((dir_.path() + "/missing.png").toStdString()));
  EXPECT_EQ(clip_.ChangeToken(), token);
  EXPECT_EQ(clip_.ReadImage(), Vec(png));

  ASSERT_FALSE(clip_.SetText("changed"));
  EXPECT_FALSE(local_.Read().has_value());
}

TEST_F(LocalClipboardImageTest, OldCacheImagesGoAndNothingElse) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(cache_)));
  // One file for each rule of pruning: old with a matching name goes, while a fresh one, one
  // without the "clip-" prefix, and a link stay.
  const std::string old_image = cache_ + "/clip-old.png";
  const std::string fresh_image = cache_ + "/clip-fresh.png";
  const std::string old_other = cache_ + "/notes-old.png";
  const std::string target = dir_.path().toStdString() + "/target.png";
  const std::string link = cache_ + "/clip-link.png";
  for (const std::string& p : {old_image, fresh_image, old_other, target}) {
    ASSERT_TRUE(WriteFile(QString::fromStdString(p), "x"));
  }
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // 7200 seconds is twice the cache lifetime of 3600, leaving ample margin around the cutoff.
  const time_t two_hours_ago = time(nullptr) - 7200;
  for (const std::string& p : {old_image, old_other, target}) {
    const timespec times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  const timespec link_times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
  // Ages the link itself, not its target. Otherwise the link would be kept merely for being fresh,
  // and the test would not show that links are spared.
  ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);

  (void)local_.Read();
  // lstat looks at the link itself, so the check on it does not depend on its target.
  struct stat st;
  EXPECT_NE(lstat(old_image.c_str(), &st), 0);
  EXPECT_EQ(lstat(fresh_image.c_str(), &st), 0);
  EXPECT_EQ(lstat(old_other.c_str(), &st), 0);
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(lstat(target.c_str(), &st), 0);
}

}  // namespace
}  // namespace velmora::desk
