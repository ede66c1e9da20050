// Must not compile: account code gets the program's state and windows through AccountState and
// DashboardWindow, never from app/.
#include "app/app_state.hpp"

int main() {
    return 0;
}
