// console: the run's standard output as std::cout writes it. main routes
// std::cout through a stream buffer that hands every byte on to the C
// library's stdout, as the standard stream does by default, so that the
// bytes, their buffering and the flush at each line end stay as they were
// and a stop that flushes stdout before its own write(2) keeps its order;
// the buffer also keeps the errno of the first write that failed, so that a
// run whose lines were lost (a full disk, >/dev/full) does not end as a
// success (stops.h). Main thread only.
#ifndef KELVANORE_CONSOLE_H
#define KELVANORE_CONSOLE_H

// Routes std::cout through the watching buffer for the rest of the process;
// main calls it before its first line.
void watchStandardOutput();
// The errno of the first write to standard output that failed since the
// watch began; 0 while none has.
int standardOutputError();

#endif
