/* The start-up of the MinGW runtime expands wildcards in the arguments unless
   told not to. The relay's arguments are a mapping name and a number, taken
   as they stand. */
int _dowildcard = 0;
