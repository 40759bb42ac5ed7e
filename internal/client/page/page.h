// The app page and the header logo, compiled into the service and served
// from memory by the local API.
#pragma once

#include <string_view>

namespace zarkel::page {

// The joined page: one HTML document in UTF-8 with its styles and scripts
// inside; it loads only the logo and the vault files besides itself.
std::string_view AppPage();

// The header logo: a 730x144 RGBA PNG drawn for a dark background.
std::string_view Logo();

}  // namespace zarkel::page
