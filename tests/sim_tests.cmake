# The simulated device's own tests. test_sim preloads the simulator into itself (it re-executes
# itself with LD_PRELOAD), so the library must be built before the test's discovery runs it.
spi_jitter_add_test(test_sim)
add_dependencies(test_sim spidev_sim)
spi_jitter_add_test(test_sim_core spidev_sim_core GTest::gmock)
