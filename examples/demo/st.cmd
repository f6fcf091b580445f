# kelVox demo IOC. TOP is the project root, KV_BUILD the build tree (make run
# sets both).
dlload $(KV_BUILD)/lib/libkelVox.so
dlload $(KV_BUILD)/lib/libdemo.so
dbLoadDatabase("demo.dbd", "$(TOP)/dbd:$(TOP)/src/rec")
dbLoadRecords("demo.db", "P=demo:")
iocInit

# the records, and the routine the init routine chose
dbl kelVox
dbgf demo:picked.SNAM

# one cycle of the wave by hand: its output link processes demo:stats
dbtr demo:wave
dbgf demo:stats.VALA
dbgf demo:stats.VALB
dbgf demo:stats.VALC
dbgf demo:stats.VALD

# strings in, a string out
dbpf demo:join.A kel
dbpf demo:join.B Vox
dbpf demo:join.C demo
dbpf demo:join.D "-"
dbpf demo:join.PROC 1
dbgf demo:join.VALA
dbgf demo:join.VAL

# let the 1 second scan run twice, then look at the scaled copy
epicsThreadSleep 2.2
dbgf demo:scaled.NOVA
dbgf demo:stats.VALD

# samples into the statistics routine: the mean, the peak, the spread
dbpf demo:samples 1 2 3 4
dbgf demo:mean
dbgf demo:mean.STAT
dbgf demo:peak
dbgf demo:spread
dbpf demo:samples 1 2 3 40
dbgf demo:peak
dbgf demo:spread
