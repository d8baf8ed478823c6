# Two areas, high above low; low/a.h includes a header of high, which the check must reject.
set(LAYERS low high)
set(LAYER_low_FILES low/a.h)
set(LAYER_low_AREAS)
set(LAYER_high_FILES high/b.h)
set(LAYER_high_AREAS low)
