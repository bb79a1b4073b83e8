// File: app/ui/kit/icons.h
//
// The application's icons: glyphs of the Material icon font (its filled set;
// where a design asks for an outlined variant of an unselected item, the
// same glyph serves). Icons are drawn as text in a colour, so they follow
// the theme's roles like any label.
//
//   label->setPixmap(IconPixmap(Icon::kContentCopy, roles.onSurfaceVariant, 16));
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace velmora::kit {

// Code points of the font's glyphs.
enum class Icon : char16_t {
  kAdd = 0xe145,
  kAndroid = 0xe859,
  kArrowBack = 0xe5c4,
  kArrowUpward = 0xe5d8,
  kAttachFile = 0xe226,
  kBrightnessAuto = 0xe1ab,
  kCampaign = 0xef49,
  kChatBubble = 0xe0ca,
  kCheck = 0xe5ca,
  kCheckCircle = 0xe86c,
  kChevronRight = 0xe5cc,
  kCircle = 0xef4a,
  kCleaningServices = 0xf0ff,
  kClose = 0xe5cd,
  kCloudOff = 0xe2c1,
  kComputer = 0xe30a,
  kContentCopy = 0xe14d,
  kContentPaste = 0xe14f,
  kContentPasteOff = 0xe4f8,
  kCropSquare = 0xe3c6,
  kDelete = 0xe872,
  kDescription = 0xe873,
  kDesktopAccessDisabled = 0xe99d,
  kDesktopWindows = 0xe30c,
  kDevices = 0xe1b1,
  kDevicesOther = 0xe337,
  kDns = 0xe875,
  kError = 0xe000,
  kFileDownload = 0xe2c4,
  kFileUpload = 0xe2c6,
  kFitScreen = 0xea10,
  kFolder = 0xe2c7,
  kFolderOff = 0xeb83,
  kForum = 0xe0bf,
  kFullscreen = 0xe5d0,
  kFullscreenExit = 0xe5d1,
  kGridView = 0xe9b0,
  kHd = 0xe052,
  kHelp = 0xe887,
  kHighQuality = 0xe024,
  kHome = 0xe88a,
  kHub = 0xe9f4,
  kInbox = 0xe156,
  kInfo = 0xe88e,
  kInsertDriveFile = 0xe24d,
  kKeyboard = 0xe312,
  kKeyboardAlt = 0xf028,
  kKeyboardHide = 0xe31a,
  kLaptopMac = 0xe320,
  kLink = 0xe157,
  kLock = 0xe897,
  kLogout = 0xe9ba,
  kMonitor = 0xef5b,
  kMoreVert = 0xe5d4,
  kOpenInBrowser = 0xe89d,
  kOpenInNew = 0xe89e,
  kPerson = 0xe7fd,
  kPhotoCamera = 0xe412,
  kPowerSettingsNew = 0xe8ac,
  kRadioButtonChecked = 0xe837,
  kRadioButtonUnchecked = 0xe836,
  kRefresh = 0xe5d5,
  kRemove = 0xe15b,
  kRestartAlt = 0xf053,
  kSchedule = 0xe8b5,
  kSend = 0xe163,
  kSettings = 0xe8b8,
  kSpeed = 0xe9e4,
  kStar = 0xe838,
  kStorage = 0xe1db,
  kTerminal = 0xeb8e,
  kToggleOff = 0xe9f5,
  kToggleOn = 0xe9f6,
  kTvOff = 0xe647,
  kVisibility = 0xe8f4,
  kVisibilityOff = 0xe8f5,
  kVolumeOff = 0xe04f,
  kVolumeUp = 0xe050,
  kWarning = 0xe002,
  kWifi = 0xe63e,
  kWifiTethering = 0xe1e2,
  kZoomIn = 0xe8ff,
};

// Loads the icon font once; false when it is not installed (icons then draw
// nothing rather than a wrong character).
bool IconFontLoaded();

// The icon font at `pixel_size`.
QFont IconFont(int pixel_size);

// The glyph's text, for a label set in IconFont.
QString IconText(Icon icon);

// The glyph drawn in `color` on a transparent square of `pixel_size`
// logical pixels, at the device pixel ratio of the primary screen.
QPixmap IconPixmap(Icon icon, const QColor& color, int pixel_size);
QIcon MakeIcon(Icon icon, const QColor& color, int pixel_size);

}  // namespace velmora::kit
