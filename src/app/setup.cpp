#include "app/setup.hpp"

#include "app/main_window.hpp"

namespace zelo::app {

Expected<void, std::string> setup_app(shell::Shell& shell) {
    // Nobody is signed in yet: the program opens on its sign-in page.
    open_sign_in_window(shell);
    return {};
}

}  // namespace zelo::app
