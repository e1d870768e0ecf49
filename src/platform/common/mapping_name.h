// Not a Win32 service: a named mapping object's name, removed once the relay
// holds the object. A POSIX shared-memory object's name stays until someone
// removes it, even after every process that held the object has ended; a
// Windows name ends with the last handle on the object, so there is nothing
// to do. Returns FALSE where the name could not be removed.
#ifndef RELAY_MAPPING_NAME_H
#define RELAY_MAPPING_NAME_H

BOOL RemoveMappingName(LPCSTR name);

#endif
