/*
 * Fills a C function table over a shared HostClipboard. Each callback finds the clipboard through
 * ctx, a heap-held shared_ptr, so no callback may run after release has deleted it.
 */
#include "host/halvern/desk/clipboard/capi_clipboard.h"

#include <cstdlib>
#include <cstring>

namespace velmora::desk {
namespace {

HostClipboard& Of(void* ctx) { return **static_cast<std::shared_ptr<HostClipboard>*>(ctx); }

// An Error tests true when it holds a failure; err is written only then, with a malloc'd copy.
bool Outcome(const halvern::Error& e, char** err) {
  if (!e) return true;
  *err = strdup(e.Message().c_str());
  return false;
}

int64_t ChangeToken(void* ctx) { return Of(ctx).ChangeToken(); }

uint8_t* ReadImage(void* ctx, size_t* len, char**) {
  const std::vector<uint8_t> png = Of(ctx).ReadImage();
  *len = png.size();
  // No image and a failed allocation look alike to the caller: null, length 0 and no message.
  if (png.empty()) return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(png.size()));
  if (out == nullptr) {
    *len = 0;
    return nullptr;
  }
  std::memcpy(out, png.data(), png.size());
  return out;
}

char* ReadText(void* ctx, char**) { return strdup(Of(ctx).ReadText().c_str()); }

bool SetImage(void* ctx, const uint8_t* png, size_t len, char** err) {
  // A null png becomes an empty span, whatever len says.
  return Outcome(Of(ctx).SetImage(png != nullptr ? std::span<const uint8_t>(png, len) : std::span<const uint8_t>()),
                 err);
}

bool SetText(void* ctx, const char* text, char** err) { return Outcome(Of(ctx).SetText(text ? text : ""), err); }

void Release(void* ctx) { delete static_cast<std::shared_ptr<HostClipboard>*>(ctx); }

}  // namespace

HalvernDeskClipboard DeskClipboardTable(std::shared_ptr<HostClipboard> clipboard) {
  HalvernDeskClipboard table{};
  table.ctx = new std::shared_ptr<HostClipboard>(std::move(clipboard));
  table.change_token = ChangeToken;
  table.read_image = ReadImage;
  table.read_text = ReadText;
  table.set_image = SetImage;
  table.set_text = SetText;
  table.release = Release;
  return table;
}

}  // namespace velmora::desk
