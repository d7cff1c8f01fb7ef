q4_fuzz(fuzz_number_reader SOURCES number_reader_fuzz.cpp DEPS q4base)
