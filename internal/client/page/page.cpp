#include "internal/client/page/page.h"

namespace zarkel::page {

std::string_view Embedded(std::string_view name);  // the files built in

std::string_view AppPage() { return Embedded("app-page.html"); }
std::string_view Logo() { return Embedded("logo-white.png"); }

}  // namespace zarkel::page
