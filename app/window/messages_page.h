// File: app/window/messages_page.h
//
// The main window's messages page over the window's connection, its
// engine client and the window's message store.
#pragma once

#include <QWidget>

#include <string>

#include "app/bridge/halvern/halvern.h"
#include "app/services/api_client.h"
#include "app/state/messages_store.h"
#include "app/state/tunnel_control.h"
#include "app/state/tunnel_controller.h"

namespace velmora::window {

struct MessagesPageDeps {
  state::TunnelControl& tunnel;
  state::TunnelController& controller;
  bridge::Halvern& halvern;
  state::PersistedMessagesStore& store;
  services::ApiClient& api;
};

QWidget* NewMessagesPage(const MessagesPageDeps& deps);

}  // namespace velmora::window
