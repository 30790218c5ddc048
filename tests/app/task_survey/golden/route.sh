#!/bin/sh
# the unit's static network settings
/sbin/ifconfig eth0 down
/sbin/ifconfig eth0 hw ether 02:00:c6:33:64:0a #mac
/sbin/ifconfig eth0 198.51.100.10 up #ip
/sbin/route add -net 224.0.0.0 netmask 255.255.255.0 dev eth0 #mask

/sbin/route add default gw 198.51.100.1 dev eth0 #gateway
