"""Estimators: configure with parameters, then `train(x=, y=, training_frame=, ...)`."""
