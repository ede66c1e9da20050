// Process entry. Until the desktop shell exists the program only reports its product name and version.
#include <cstdio>

int main() {
    std::printf("Zelo %s\n", ZELO_VERSION_TEXT);
    return 0;
}
