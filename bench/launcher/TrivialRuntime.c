/* A runtime that does nothing, linked statically so that starting it costs as
 * little as a process can: the launcher's own cost then shows at its largest. */
int main(void) { return 0; }
