#pragma once
// Painting of the main window's client area.
namespace calvenor::shell {

// Paints the whole client area between BeginPaint and EndPaint.
void draw();

}  // namespace calvenor::shell
