# Two modules: high uses low.
set(modules "low;high")
set(uses_low "")
set(uses_high "low")
