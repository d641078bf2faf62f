/* The least a tool can do for one exchange: read the 32-byte external form and one frame from
 * standard input, write one fixed response frame to standard output, exit 0. The benchmark
 * measures the set-user-ID tool against this. */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

/* Stands in for the tool in one exchange. It reads the 32-byte form, then a frame whose 4-byte
   big-endian length comes before its body, and throws both away. It then writes this fixed
   property list with the same framing. A short read, a zero length, a length above 1 MiB, or a
   failed write makes it exit with 4 instead of 0. */
static const char kResponse[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>com.halvane.helper.ErrorNumber</key>\n"
    "\t<integer>0</integer>\n"
    "</dict>\n"
    "</plist>\n";

static int ReadExactly(void *buffer, size_t length)
{
    char *at = buffer;
    /* Loops because read may return fewer bytes than asked. End of input or an error before all
       bytes arrive gives -1. */
    while (length > 0) {
        const ssize_t n = read(STDIN_FILENO, at, length);
        if (n <= 0) return -1;
        at += n;
        length -= (size_t) n;
    }
    return 0;
}

static int WriteExactly(const void *buffer, size_t length)
{
    const char *at = buffer;
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, at, length);
        if (n <= 0) return -1;
        at += n;
        length -= (size_t) n;
    }
    return 0;
}

int main(void)
{
    char externalForm[32];
    unsigned char lengthField[4];
    if (ReadExactly(externalForm, sizeof(externalForm)) != 0 || ReadExactly(lengthField, sizeof(lengthField)) != 0) {
        return 4;
    }
    /* The most significant byte comes first, so bytes 00 00 01 00 give 256. */
    const uint32_t length = ((uint32_t) lengthField[0] << 24) | ((uint32_t) lengthField[1] << 16) |
                            ((uint32_t) lengthField[2] << 8) | lengthField[3];
    if (length == 0 || length > 1048576) return 4;
    char *body = malloc(length);
    if (body == NULL || ReadExactly(body, length) != 0) return 4;
    free(body);

    /* Leaves out the literal's terminating NUL, so the frame carries only the XML text. */
    const uint32_t responseLength = sizeof(kResponse) - 1;
    const unsigned char header[4] = {(unsigned char) (responseLength >> 24), (unsigned char) (responseLength >> 16),
                                     (unsigned char) (responseLength >> 8), (unsigned char) responseLength};
    if (WriteExactly(header, sizeof(header)) != 0 || WriteExactly(kResponse, responseLength) != 0) return 4;
    return 0;
}
