/* The floor of a pipe round trip: answers every line with one fixed JSON line. */
#include <stdio.h>
#include <string.h>

int main(void) {
    static char line[1 << 20];
    const char *reply = "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"tools\": []}}\n";
    const size_t len = strlen(reply);
    while (fgets(line, sizeof line, stdin)) {
        fwrite(reply, 1, len, stdout);
        fflush(stdout);
    }
    return 0;
}
