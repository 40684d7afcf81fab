// toolkit.cpp - the pump counter and the routing of messages to the front end
#include "platform/toolkit.h"

#include <cstdio>

TApplication Application;

void TApplication::Poll() {
  if (toolkit_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_dispatch_ < kDispatchInterval) return;
  last_dispatch_ = now;
  toolkit_->DispatchEvents();
}

void TApplication::Terminate() {
  terminated_ = true;
  if (toolkit_ != nullptr) toolkit_->Terminate();
}

void ShowMessage(std::string_view text) {
  if (platform::Toolkit* toolkit = Application.toolkit()) {
    toolkit->ShowMessage(text);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}
