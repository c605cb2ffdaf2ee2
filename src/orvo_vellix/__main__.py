"""`python -m orvo_vellix`: the command-line runner, as the console script `orvo-vellix`."""
from orvo_vellix.calder import main

main()
