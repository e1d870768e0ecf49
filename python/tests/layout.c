/* Prints where each field of the C interface's structs lies, one
 * "struct field offset size" a line, then "struct sizeof size": what the
 * Python package's ctypes mirror (relay/_native.py) must match. */
#include <stddef.h>
#include <stdio.h>

#include "relay/relay.h"

/* The # operator turns both arguments into text, so FIELD(relay_options, version) prints
   "relay_options version", then the offset and size. The null pointer is never followed: sizeof
   only takes the type of its operand. offsetof cannot take a bit-field, so every field named below
   has to be an ordinary member. */
#define FIELD(type, field) \
    printf("%s %s %zu %zu\n", #type, #field, offsetof(type, field), sizeof(((type*)0)->field))

int main(void)
{
    FIELD(relay_options, version);
    FIELD(relay_options, relay);
    FIELD(relay_options, command_line);
    FIELD(relay_options, working_directory);
    FIELD(relay_options, environment);
    FIELD(relay_options, input);
    FIELD(relay_options, gather_us);
    FIELD(relay_options, own_process_group);
    FIELD(relay_options, no_terminal);
    FIELD(relay_options, own_console);
    FIELD(relay_options, abort_when_parent_gone);
    FIELD(relay_options, pass_on_during_abort);
    FIELD(relay_options, read_available);
    FIELD(relay_options, abort_signal);
    FIELD(relay_options, abort_after_ms);
    FIELD(relay_options, reserved);
    /* The total includes any padding after the last field, which the offsets and sizes above do
       not show by themselves. */
    printf("relay_options sizeof %zu\n", sizeof(relay_options));
    /* A value, not a layout: the line has three words like the sizeof line, and version_value
       keeps it apart from the version field's own line. */
    printf("relay_options version_value %d\n", RELAY_OPTIONS_VERSION);

    /* The list is written by hand, so a field added to the struct is printed only once it is named
       here too. */
    FIELD(relay_outcome, ending);
    FIELD(relay_outcome, status);
    FIELD(relay_outcome, marker);
    FIELD(relay_outcome, has_command_exit_code);
    FIELD(relay_outcome, command_exit_code);
    FIELD(relay_outcome, command_signal);
    FIELD(relay_outcome, has_relay_exit_code);
    FIELD(relay_outcome, relay_exit_code);
    FIELD(relay_outcome, relay_signal);
    FIELD(relay_outcome, zero_byte);
    FIELD(relay_outcome, launch_problem);
    FIELD(relay_outcome, relay_error);
    FIELD(relay_outcome, command_state);
    FIELD(relay_outcome, relay_killed);
    FIELD(relay_outcome, command_group_ended);
    FIELD(relay_outcome, reserved);
    printf("relay_outcome sizeof %zu\n", sizeof(relay_outcome));
    return 0;
}
