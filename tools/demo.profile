# The demo's stage for channel-host --profile: one tracker fed by
# tracker-sim, sampled 60 times a second, its DOFs named for the table and
# the live view. The demo adds the web port, the script and the driver on
# its command line, which wins over anything here.
rate 60
sim
names x,y,z,angle1,angle2,angle3

# The driver's own settings go here too, one a line, e.g. the device of a
# real tracker instead of the simulator (then leave out "sim"):
#   OV_COM1 /dev/ttyUSB0
