#include "kestrelix.h"
#include "tls.h"

int main(int argc, char *argv[]) {
    // First of all, so that OpenSSL's heap is counted from its first allocation.
    (void)mqtt3_tls_init();  // too late only if something used OpenSSL before main
    return kestrelix_main(argc, argv);
}
