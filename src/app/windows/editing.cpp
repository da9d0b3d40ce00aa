/*
 * Runs the window's editing mode for the receiver's name or PIN. setEditMode fills an EDIT child
 * and a BUTTON child from the receiver and sets state.pinMode and state.nameMode, which draw reads
 * to paint only the caption. saveEdit reads the field back and passes it to rename or changePIN,
 * using the nameMode that setEditMode stored. The controls are made once and later only hidden and
 * shown again.
 */
#include "app/windows/editing.hpp"

#include "app/windows/layout.hpp"
#include "app/windows/state.hpp"
#include "app/windows/wide.hpp"
#include "app/windows/window.hpp"

namespace calvenor::shell {

namespace {

constexpr DWORD kEditStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;  // no border
constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP;                 // a plain push button
static_assert(kEditStyle == 0x50010080 && kButtonStyle == 0x50010000);

// Needs state.hwnd to exist already. The id travels in the HMENU slot, which for a child window
// carries its control id.
HWND child(const wchar_t* cls, const std::wstring& text, DWORD style, const Rect& r, unsigned id) {
    return CreateWindowExW(0, cls, text.c_str(), style, r.x, r.y, r.w, r.h, state.hwnd,
                           reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
}

}  // namespace

void setEditMode(bool forName) {
    show();
    state.pinMode = true;
    state.nameMode = forName;
    EditPurpose purpose = editPurpose(forName);
    std::wstring initial = wide(forName ? state.rcv->displayName() : state.rcv->pin());
    std::wstring label = wide(purpose.buttonLabel);
    // Later entries reuse both controls, since saveEdit hides them instead of destroying them.
    if (!state.edit) {
        state.edit = child(L"EDIT", initial, kEditStyle, kEditControl, kEditId);
        // After a failed edit field the button may already exist; one is enough.
        if (!state.saveBtn) {
            state.saveBtn = child(L"BUTTON", label, kButtonStyle, kSaveButton, kSaveId);
        } else {
            SetWindowTextW(state.saveBtn, label.c_str());
            ShowWindow(state.saveBtn, SW_SHOW);
        }
    } else {
        SetWindowTextW(state.edit, initial.c_str());
        SetWindowTextW(state.saveBtn, label.c_str());
        ShowWindow(state.edit, SW_SHOW);
        ShowWindow(state.saveBtn, SW_SHOW);
    }
    // Sent on every entry because one field serves both purposes: 80 characters for a name, 4 for
    // a PIN.
    SendMessageW(state.edit, EM_LIMITTEXT, static_cast<WPARAM>(purpose.limit), 0);
    // Selects all the text, so typing replaces the old value.
    SendMessageW(state.edit, EM_SETSEL, 0, -1);
    SetFocus(state.edit);
    invalidate();
}

void saveEdit() {
    if (!state.edit) return;
    // 81 units hold the 80-character name limit plus the terminator.
    wchar_t buf[81] = {};
    GetWindowTextW(state.edit, buf, 81);
    std::string text = narrow(buf);  // as typed, untrimmed: rename trims, changePIN refuses
    EditPurpose purpose = editPurpose(state.nameMode);
    Status st = state.nameMode ? state.rcv->rename(text) : state.rcv->changePIN(text);
    // On failure the mode stays on with the text as typed, so the user can correct it and save
    // again.
    if (!st) {
        message(purpose.errorTitle, st.error().sentence);
        return;
    }
    state.pinMode = false;
    ShowWindow(state.edit, SW_HIDE);
    ShowWindow(state.saveBtn, SW_HIDE);
    invalidate();
}

}  // namespace calvenor::shell
