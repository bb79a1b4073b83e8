// X Direct Save against a real X server (Xvfb): the name published on the
// drag selection's owner, and the answer to the target's request once the
// file is saved where its URI says, "F" for a foreign host or a failed save.
#include "app/ui/files/xds_drag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"
#include "host/testing/xvfb_display.h"

namespace velmora::files {
namespace {

xcb_atom_t InternAtom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : XCB_NONE;
  std::free(r);
  return atom;
}

std::string ReadProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
  std::string value;
  if (r != nullptr) {
    value.assign(static_cast<const char*>(xcb_get_property_value(r)), static_cast<size_t>(xcb_get_property_value_length(r)));
  }
  std::free(r);
  return value;
}

xcb_window_t NewWindow(xcb_connection_t* c) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_flush(c);
  return w;
}

class XdsDragTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    x_ = hosttest::XvfbDisplay::Start({}, &why);
    if (!x_) GTEST_SKIP() << "no X server: " << why;
    source_ = xcb_connect(x_->display().c_str(), nullptr);
    target_ = xcb_connect(x_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(source_));
    ASSERT_FALSE(xcb_connection_has_error(target_));
    owner_ = NewWindow(source_);
    requestor_ = NewWindow(target_);
    xds_ = InternAtom(source_, kXdsAtom);
    selection_ = InternAtom(source_, "XdndSelection");
    xcb_set_selection_owner(source_, owner_, selection_, XCB_CURRENT_TIME);
    xcb_flush(source_);
    exporter_ = std::make_unique<XdsExporter>(source_, "nodea");
  }
  void TearDown() override {
    exporter_.reset();
    if (target_) xcb_disconnect(target_);
    if (source_) xcb_disconnect(source_);
  }

  // The target's side: where it wants the file, then the request; answers
  // the reply it gets ("S" or "F").
  std::string Drop(const std::string& uri) {
    xcb_change_property(target_, XCB_PROP_MODE_REPLACE, owner_, xds_, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(uri.size()), uri.data());
    // A round trip on the target's own connection: the server has handled
    // the change before the source reads it (one on the source's would not
    // order the target's requests).
    free(xcb_get_input_focus_reply(target_, xcb_get_input_focus(target_), nullptr));
    xcb_selection_request_event_t request{};
    request.response_type = XCB_SELECTION_REQUEST;
    request.owner = owner_;
    request.requestor = requestor_;
    request.selection = selection_;
    request.target = xds_;
    request.property = xds_;
    EXPECT_TRUE(exporter_->HandleSelectionRequest(request));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      util::RunQueued();
      if (xcb_generic_event_t* e = xcb_poll_for_event(target_)) {
        const bool notified = (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        std::free(e);
        if (notified) return ReadProperty(target_, requestor_, xds_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no SelectionNotify within 30 s";
    return "";
  }

  std::unique_ptr<hosttest::XvfbDisplay> x_;
  xcb_connection_t* source_ = nullptr;
  xcb_connection_t* target_ = nullptr;
  xcb_window_t owner_ = 0, requestor_ = 0;
  xcb_atom_t xds_ = 0, selection_ = 0;
  std::unique_ptr<XdsExporter> exporter_;
  hosttest::TempDir dir_{"xds-drag"};
};

TEST_F(XdsDragTest, NamePublishedFileSavedWhereTheTargetSaysAndRefusals) {
  std::vector<XdsTarget> saves;
  exporter_->Arm("report.pdf", [&saves](const XdsTarget& t) {
    saves.push_back(t);
    auto sink = PartFileSink::Open(t);
    if (!sink.ok()) return util::Pending<bool>::Ready(false);
    (void)(*sink)->add("pdf!", 4);
    return util::Pending<bool>::Ready(!(*sink)->close());
  });
  ASSERT_TRUE(exporter_->PublishName());
  // A real target reads the name after the source's XdndEnter, which the
  // server handles after the change; a bare read from another connection
  // must first wait until the server has handled the source's requests.
  free(xcb_get_input_focus_reply(source_, xcb_get_input_focus(source_), nullptr));
  EXPECT_EQ(ReadProperty(target_, owner_, xds_), "report.pdf");

  EXPECT_EQ(Drop("file:///" + dir_.path().relative_path().string() + "/report.pdf"), "S");
  ASSERT_EQ(saves.size(), 1u);
  std::ifstream in(dir_ / "report.pdf");
  std::string body;
  std::getline(in, body);
  EXPECT_EQ(body, "pdf!");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "report.pdf.part"));

  EXPECT_EQ(Drop("file://elsewhere" + dir_.path().string() + "/x.pdf"), "F");
  EXPECT_EQ(Drop("file://" + (dir_ / "missing").string() + "/x.pdf"), "F") << "a missing folder";
  EXPECT_EQ(saves.size(), 2u);
  exporter_->Disarm();
  EXPECT_EQ(Drop("file://" + dir_.path().string() + "/late.pdf"), "F") << "no drag: no file";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "late.pdf"));
}

TEST_F(XdsDragTest, TheTargetsRequestAfterTheDropIsServedOnce) {
  int saves = 0;
  exporter_->Arm("late.txt", [&saves](const XdsTarget& t) {
    ++saves;
    auto sink = PartFileSink::Open(t);
    if (!sink.ok()) return util::Pending<bool>::Ready(false);
    return util::Pending<bool>::Ready(!(*sink)->close());
  });
  // The drag has ended with the drop; the target asks only now.
  exporter_->DisarmAfterDrop();
  EXPECT_EQ(Drop("file://" + dir_.path().string() + "/late.txt"), "S");
  EXPECT_EQ(Drop("file://" + dir_.path().string() + "/again.txt"), "F") << "one drop, one file";
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "again.txt"));
}

}  // namespace
}  // namespace velmora::files
