/* The floor of a pipe round trip for a reply of a given size: answers every
   line with the one line held in the file named by its argument (a
   deliverable's own tools/list reply), the way bare_echo answers with its
   short fixed line. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    static char line[1 << 20];
    if (argc != 2) return 2;
    FILE *f = fopen(argv[1], "rb");
    if (!f) return 2;
    static char reply[1 << 22];
    const size_t len = fread(reply, 1, sizeof reply, f);
    fclose(f);
    while (fgets(line, sizeof line, stdin)) {
        fwrite(reply, 1, len, stdout);
        fflush(stdout);
    }
    return 0;
}
