#pragma once
// The notification-area icon and its menu.
namespace calvenor::shell {

// Adds the icon (again, after Explorer restarted) with its tip and callback message.
void addTrayIcon();
void removeTrayIcon();

// Shows the menu at the cursor and carries out the chosen command.
void popup();

}  // namespace calvenor::shell
