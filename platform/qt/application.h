// application.h - Application.Initialize, CreateForm and Run on Qt
#pragma once

#include <functional>

#include <QWidget>

#include "platform/toolkit.h"

namespace platform::qt {

// Keeps form until the end of Run, where release destroys it; the first
// form added becomes the main form.
void AddForm(QWidget* form, std::function<void()> release);

// Releases the forms, newest first, then the toolkit; Run ends with it.
void EndApplication();

}  // namespace platform::qt

// Creates a Form into form; form is reset when Run releases it.
template <class Form>
void TApplication::CreateForm(Form*& form) {
  form = new Form;
  platform::qt::AddForm(form, [&form] {
    delete form;
    form = nullptr;
  });
}
