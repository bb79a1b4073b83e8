/*
 * Serves clipboard reads and writes through the selection of whichever recording session is
 * active. Public calls take mu_ and go through Current(), which switches to a new session when the
 * recording has changed. Our own content sits apart under own_mu_, because the selection asks for
 * it through a callback while other work may hold mu_. Where both locks are needed, mu_ is taken
 * first.
 */
#include "host/halvern/desk/clipboard/mutter_clipboard.h"

#include <QBuffer>
#include <QByteArray>

#include <algorithm>

#include "host/halvern/desk/clipboard/clipboard_image.h"

namespace velmora::desk {

namespace {

// The text types Wayland and X clients offer and ask for, best first.
const std::vector<std::string>& TextTypes() {
  // Allocated once and deliberately not destroyed, so the list stays valid for threads still
  // running at process exit.
  static const auto& types =
      *new std::vector<std::string>{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
  return types;
}
constexpr const char* kPng = "image/png";
constexpr size_t kMaxText = size_t{16} << 20;
// A PNG of the largest image we take (8192 pixels a side) stays well below this.
constexpr size_t kMaxImage = size_t{256} << 20;

const halvern::Error& NoSession() {
  static const auto& e = *new halvern::Error(halvern::Error::New("clipboard unavailable: nothing is shared"));
  return e;
}

}  // namespace

// The returned pointer is valid while mu_ is held, since a later call may replace the selection.
// If Enable fails, selection_ stays null and the next call tries again.
MutterSelection* MutterClipboard::Current() {
  std::shared_ptr<MutterRecording> active = desk_->Active();
  if (!active) {
    selection_.reset();
    recording_.reset();
    return nullptr;
  }
  if (selection_ && recording_.lock() == active) return selection_.get();
  selection_.reset();
  // The new selection counts from zero, while token_ keeps its value, so a change of session does
  // not make the token fall.
  seen_changes_ = 0;
  recording_ = active;
  auto enabled = MutterSelection::Enable(active->session(), [this](const std::string& mime) { return OwnIn(mime); });
  if (!enabled) return nullptr;
  selection_ = std::move(*enabled);
  // What we put on the clipboard of an earlier session stays ours in this one.
  std::vector<std::string> types;
  {
    halvern::MutexLock l(own_mu_);
    types = own_.types;
  }
  if (!types.empty()) (void)selection_->Offer(types);
  return selection_.get();
}

// Adds the difference, not one: with 3 changes seen and 5 reported, the token rises by 2.
void MutterClipboard::Follow() {
  MutterSelection* s = Current();
  if (!s) return;
  uint64_t changes = s->Changes();
  if (changes > seen_changes_) token_ += static_cast<int64_t>(changes - seen_changes_);
  seen_changes_ = changes;
}

int64_t MutterClipboard::ChangeToken() {
  halvern::MutexLock l(mu_);
  Follow();
  return token_.load();
}

// The order of wanted decides, not the order of the offer. If the chosen type cannot be read, the
// result is none; later types are not tried.
std::optional<std::vector<uint8_t>> MutterClipboard::ReadFirst(const std::vector<std::string>& wanted, size_t cap) {
  MutterSelection* s = Current();
  if (!s) return std::nullopt;
  std::vector<std::string> offered = s->Offered();
  for (const std::string& type : wanted) {
    if (std::find(offered.begin(), offered.end(), type) == offered.end()) continue;
    auto bytes = s->Read(type, cap);
    if (bytes) return std::move(*bytes);
    return std::nullopt;
  }
  return std::nullopt;
}

// Hands out a copy made under the lock, so a later Put cannot alter bytes during a transfer. The
// same bytes answer each type in own_.types.
std::optional<std::vector<uint8_t>> MutterClipboard::OwnIn(const std::string& mime) {
  halvern::MutexLock l(own_mu_);
  if (std::find(own_.types.begin(), own_.types.end(), mime) == own_.types.end()) return std::nullopt;
  return own_.bytes;
}

std::string MutterClipboard::ReadText() {
  halvern::MutexLock l(mu_);
  MutterSelection* s = Current();
  if (!s) return {};
  // Our own content is answered from memory, without a transfer to ourselves. If we own an image,
  // no text type matches and the text is empty.
  if (s->Ours()) {
    auto own = OwnIn(TextTypes().front());
    return own ? std::string(own->begin(), own->end()) : std::string();
  }
  auto bytes = ReadFirst(TextTypes(), kMaxText);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::vector<uint8_t> MutterClipboard::ReadImage() {
  halvern::MutexLock l(mu_);
  MutterSelection* s = Current();
  if (!s) return {};
  if (s->Ours()) return OwnIn(kPng).value_or(std::vector<uint8_t>{});
  auto bytes = ReadFirst({kPng}, kMaxImage);
  if (!bytes) return {};
  // Only what decodes as the image it says it is goes on to a viewer.
  QByteArray check(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  std::optional<CheckedImage> image = DecodeClipboardImage(check);
  return image && image->is_png ? std::move(*bytes) : std::vector<uint8_t>{};
}

halvern::Error MutterClipboard::Put(Own own) {
  halvern::MutexLock l(mu_);
  MutterSelection* s = Current();
  if (!s) return NoSession();
  std::vector<std::string> types = own.types;
  {
    halvern::MutexLock o(own_mu_);
    // Stored before the offer, because a client may ask for the content as soon as the offer is
    // out.
    own_ = std::move(own);
  }
  if (auto e = s->Offer(types)) return e;
  ++token_;
  return {};
}

halvern::Error MutterClipboard::SetText(std::string_view text) {
  return Put({TextTypes(), std::vector<uint8_t>(text.begin(), text.end())});
}

halvern::Error MutterClipboard::SetImage(std::span<const uint8_t> png) {
  const QByteArray bytes(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
  std::optional<CheckedImage> checked = DecodeClipboardImage(bytes);
  if (!checked) return halvern::Error::New("invalid image data");
  // A PNG is kept byte for byte, so it reads back identical; a JPEG is encoded as PNG below, the
  // one image type offered.
  if (checked->is_png) return Put({{kPng}, std::vector<uint8_t>(png.begin(), png.end())});
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  checked->image.save(&buffer, "PNG");
  return Put({{kPng}, std::vector<uint8_t>(encoded.begin(), encoded.end())});
}

}  // namespace velmora::desk
