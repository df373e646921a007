// console: the run's standard descriptors and its standard output as
// std::cout writes it. main routes std::cout through a stream buffer that
// hands every byte on to the C library's stdout, as the standard stream does
// by default, so that the bytes, their buffering and the flush at each line
// end stay as they were and a stop that flushes stdout before its own
// write(2) keeps its order; the buffer also keeps the errno of the first
// write that failed, so that a run whose lines were lost (a full disk,
// >/dev/full, a pipe whose reader has gone) does not end as a success
// (stops.h). Main thread only, but for standardOutputError, which any
// thread's stop reads.
#ifndef KELVANORE_CONSOLE_H
#define KELVANORE_CONSOLE_H

// Puts /dev/null on every one of the descriptors 0, 1 and 2 that the run
// was started without (as some schedulers start jobs), so that no file the
// run opens later gets one of those numbers: a result file held open as
// descriptor 2 would take every line written to standard error. A run
// started without standard output still ends as one whose output was lost
// (Bad file descriptor). main calls it first, before anything opens a file.
void keepStandardDescriptorsOpen();
// Routes std::cout through the watching buffer for the rest of the process;
// main calls it before its first line.
void watchStandardOutput();
// The errno of the first write to standard output that failed since the
// process started; 0 while none has.
int standardOutputError();

#endif
