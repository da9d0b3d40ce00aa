#pragma once
// The window's one editing mode, for the receiver's name or its pairing PIN: an
// edit field and a save button below the logo. It ends only with a successful save.
namespace calvenor::shell {

void setEditMode(bool forName);
inline void setPINMode() { setEditMode(false); }

// The save button's command: hands the text to rename or changePIN.
void saveEdit();

}  // namespace calvenor::shell
