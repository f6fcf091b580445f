# KELVOX is the install prefix, LIB the directory of libmyRoutines.so
dlload $(KELVOX)/lib/libkelVox.so
dlload $(LIB)/libmyRoutines.so
dbLoadDatabase("my.dbd", "$(KELVOX)/dbd")
dbLoadRecords("my.db", "P=my:")
iocInit
dbpf my:sum.A 1 2 3 4.5
dbpf my:sum.PROC 1
dbgf my:sum.VALA
