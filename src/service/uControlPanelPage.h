#pragma once

#include <string_view>

namespace dorv {

// The control panel's page, built into the executable (the panel needs no
// network and no files of its own). The page template holds two markers:
// {{TITLE}} (replaced by the HTML-escaped AppTitle) and {{TOKEN}} (the token of
// this start, which the script sends back in the X-Panel-Token header).
std::string_view PanelPageTemplate();
std::string_view PanelStyleSheet();
std::string_view PanelScript();

}  // namespace dorv
