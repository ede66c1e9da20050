// Must not compile: notification code is handed the tray icon's id and the product name, never takes them
// from app/.
#include "app/tray.hpp"

int main() {
    return 0;
}
