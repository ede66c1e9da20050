// Must not compile: the update task is handed its updater and clock, never takes them from app/.
#include "app/tasks.hpp"

int main() {
    return 0;
}
